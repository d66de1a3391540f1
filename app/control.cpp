#include "app/control.h"

#include <cstdio>

#include "app/card_options.h"
#include "app/options.h"
#include "app/panel_output.h"
#include "app/files.h"
#include "app/sd_slot.h"
#include "app/states.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/cpu/core_debug_port.h"
#include "sim/parts/sdcard.h"

namespace app {

namespace {

constexpr sim::Femtos kFsPerNano = sim::kFsPerMicro / 1000;
// While the board runs, it looks this often (board time) whether the client went away.
constexpr sim::Femtos kWatchPeriod = 10 * sim::kFsPerMilli;
// The protocol's version: a client checks it in the greeting.
constexpr const char* kProtocolVersion = "1";

// What one of the panel writers puts into a file, as bytes.
std::string written(const std::function<bool(std::FILE*)>& write) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = ::open_memstream(&data, &size);
  if (!f) return {};
  bool ok = write(f);
  std::fclose(f);
  std::string bytes = ok ? std::string(data, size) : std::string();
  std::free(data);
  return bytes;
}

}  // namespace

Control::Control(const std::string& where) try : server_(where) {
} catch (const sim::control::ServerError& e) {
  throw UsageError(e.what());
}

Control::~Control() = default;

void Control::bind(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, SdSlot& slot,
                   StateSaves* states) {
  board_ = &board;
  cpu_ = cpu;
  slot_ = &slot;
  states_ = states;
  if (shared_) {
    port_ = shared_;
  } else if (cpu_) {
    memory_ = std::make_unique<sim::cpu::CoreDebugPort>(sim::cpu::CoreDebugPort::Hooks{});
    memory_->attach(board, *cpu);
    port_ = memory_.get();
  }
  board.console.onOutput([this](uint8_t byte) {
    if (outputsMuted()) return;  // a replay's bytes reached the client already
    if (session_->consoleByte(byte)) serve();
  });
}

void Control::rebind(sim::Stm32f407Board& board, sim::cpu::CortexM4& cpu, SdSlot& slot) {
  if (!session_) return;
  bind(board, &cpu, slot, nullptr);  // unbind() let the old board's events go
  session_->boardReplaced();
  if (!standing_) {
    armDeadline();
    watchClient();
  }
}

void Control::attach(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, bool loaded, SdSlot& slot,
                     StateSaves* states, std::function<void()> whileWaiting) {
  whileWaiting_ = std::move(whileWaiting);
  session_ = std::make_unique<sim::control::Session>(
      *this, [this](const std::string& line) { server_.send(line); }, kProtocolVersion);
  bind(board, cpu, slot, states);
  if (cpu_ && !loaded) cpu_->resetCore();  // the registers as the first instruction will see them
  std::fprintf(stderr, "board: waiting for the control client on %s\n", server_.address().c_str());
  server_.accept(whileWaiting_);
  server_.send(session_->greeting());
}

void Control::start(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, bool loaded, SdSlot& slot,
                    StateSaves* states, std::function<void()> whileWaiting) {
  attach(board, cpu, loaded, slot, states, std::move(whileWaiting));
  serve();
}

void Control::share(sim::Stm32f407Board& board, sim::cpu::CortexM4& cpu,
                    sim::debug::DebugPort& port, SdSlot& slot, std::function<void()> whileWaiting,
                    std::function<bool()> debuggerWants) {
  // The debugger's port, as it is: one of our own would set the core up afresh (no history).
  shared_ = &port;
  attach(board, &cpu, true, slot, nullptr, std::move(whileWaiting));  // reset by the caller
  debuggerWants_ = std::move(debuggerWants);
  standing_ = true;
}

namespace {
struct DebuggerWants {};  // unwinds a wait for the client: the debugger asks for the core
}  // namespace

void Control::stand() {
  if (deadline_) board_->events().cancel(deadline_);
  if (watch_) board_->events().cancel(watch_);
  deadline_ = watch_ = 0;
  standing_ = true;
}

void Control::serve() {
  stand();
  std::function<void()> waiting = whileWaiting_;
  if (debuggerWants_)
    waiting = [this] {
      whileWaiting_();
      if (debuggerWants_()) throw DebuggerWants{};
    };
  for (;;) {
    std::string line;
    sim::control::ControlServer::Read got;
    try {
      got = server_.readLine(line, waiting);
    } catch (const DebuggerWants&) {
      // Still standing for the client: the core stops before its next block, for the
      // debugger, and the client is served again while it holds the core.
      if (cpu_) cpu_->stopSoon();
      return;
    }
    if (!handle(got, line)) return;
  }
}

bool Control::handle(sim::control::ControlServer::Read got, const std::string& line) {
  switch (got) {
    case sim::control::ControlServer::Read::Gone:
      // One that connects and goes without a word (another board testing whether this
      // socket is live) is no client: the board waits for the next.
      if (!server_.heard() && board_->now() == 0) {
        server_.closeClient();
        server_.accept(whileWaiting_);
        server_.send(session_->greeting());
        return true;
      }
      throw ControlEnded("the control client went away");
    case sim::control::ControlServer::Read::TooLong:
      session_->lineTooLong(sim::control::ControlServer::kMaxLine);
      return true;
    case sim::control::ControlServer::Read::Line:
      break;
  }
  switch (session_->handle(line)) {
    case sim::control::Session::Action::Stay:
      return true;
    case sim::control::Session::Action::Quit:
      throw ControlEnded("ended by the control client");
    case sim::control::Session::Action::Resume:
      standing_ = false;
      armDeadline();
      watchClient();
      return false;
  }
  return true;
}

void Control::debuggerHalted() {
  if (!session_ || standing_) return;
  std::string where = "at " + cpu_->where(cpu_->engine().reg(sim::cpu::Reg::Pc) & ~1u);
  if (session_->debuggerHalted(where)) stand();
}

void Control::whileDebuggerHolds() {
  if (!session_) return;
  std::string line;
  while (standing_)
    if (std::optional<sim::control::ControlServer::Read> got = server_.tryReadLine(line)) {
      if (!handle(*got, line)) break;
    } else {
      break;
    }
}

void Control::beforeDebuggerRuns() {
  if (!session_ || !standing_) return;
  serve();
  if (!standing_) return;
  // The debugger asked for the core back before the client let the board move: the run
  // stops at its first block, before an instruction.
  sim::cpu::CortexM4* cpu = cpu_;
  board_->events().schedule(board_->now(), [cpu] { cpu->stopSoon(); });
}

void Control::armDeadline() {
  sim::control::Nanos ns = session_->deadline();
  if (ns == sim::control::kNoDeadline) return;
  sim::Femtos at = std::max(sim::Femtos(ns) * kFsPerNano, board_->now());
  deadline_ = board_->events().schedule(at, [this] {
    deadline_ = 0;
    if (session_->deadlineReached()) serve();
  });
}

void Control::watchClient() {
  // Not with a debugger: an event of ours ends the core's blocks where its replays have none,
  // so they would go otherwise than the run they make again. A gone client is heard of once
  // the debugger holds the core.
  if (shared_) return;
  watch_ = board_->events().schedule(board_->now() + kWatchPeriod, [this] {
    watch_ = 0;
    // A client gone while the board runs ends the run now, not at the next stop.
    if (server_.clientGone()) throw ControlEnded("the control client went away");
    watchClient();
  });
}

void Control::unbind() {
  memory_.reset();  // it detaches from the old core and board
  port_ = nullptr;
  board_ = nullptr;
  cpu_ = nullptr;
  slot_ = nullptr;
  states_ = nullptr;
  deadline_ = watch_ = 0;
}

void Control::loaded(sim::Stm32f407Board& board, sim::cpu::CortexM4* cpu, SdSlot& slot,
                     StateSaves* states) {
  bind(board, cpu, slot, states);  // unbind() let the old board's events go
  session_->stateLoaded();
  serve();
}

void Control::runEnded(int status, const std::string& text, bool bySignal) {
  if (!session_ || session_->quitting()) return;
  // The event the run's last line amounts to.
  std::string event = "halt";
  if (text.rfind("main returned", 0) == 0)
    event = "main_returned";
  else if (text.rfind("stopped: stuck", 0) == 0)
    event = "stuck";
  else if (text.rfind("halted in HardFault", 0) == 0 || text.rfind("halted in MemManage", 0) == 0 ||
           text.rfind("halted in BusFault", 0) == 0 || text.rfind("halted in UsageFault", 0) == 0)
    event = "fault";
  else if (text.rfind("the control client", 0) == 0)
    return;
  session_->ended({event, text, status});
  if (bySignal) return;
  try {
    serve();
  } catch (const ControlEnded&) {
  } catch (const std::exception&) {
    // A signal or the window closing while the stopped board waits: the run is over anyway.
  }
}

void Control::finish(int status) {
  if (session_) session_->quitDone(status);
  server_.closeClient();
}

sim::control::Nanos Control::now() { return sim::control::Nanos(board_->now() / kFsPerNano); }

void Control::type(const std::string& bytes, sim::control::Nanos gap) {
  if (gap == 0) {
    board_->console.send(bytes, board_->now());
    return;
  }
  sim::Femtos start = board_->now();
  sim::Femtos step = sim::Terminal::kLineFrame + sim::Femtos(gap) * kFsPerNano;
  for (size_t i = 0; i < bytes.size(); ++i)
    board_->console.typeAt(start + sim::Terminal::kLineFrame + i * step, uint8_t(bytes[i]));
}

void Control::press(int x, int y) { board_->touch.press(x, y); }
void Control::release() { board_->touch.release(); }

void Control::pressAt(sim::control::Nanos at, int x, int y) {
  board_->pressAt(std::max(sim::Femtos(at) * kFsPerNano, board_->now()), x, y);
}

void Control::releaseAt(sim::control::Nanos at) {
  board_->releaseAt(std::max(sim::Femtos(at) * kFsPerNano, board_->now()));
}

std::string Control::panelRaw() {
  return written([this](std::FILE* f) { return writePanelRaw(board_->panel, f); });
}

std::string Control::panelPng() {
  return written([this](std::FILE* f) { return writePanelPng(board_->panel, f); });
}

bool Control::peek(uint32_t addr, uint32_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  if (port_) return port_->readMemory(addr, reinterpret_cast<uint8_t*>(bytes.data()), length);
  for (uint32_t done = 0; done < length;) {
    unsigned size = sim::Board::widestAccess(addr + done, length - done);
    std::optional<uint32_t> v = board_->peek(addr + done, size);
    if (!v) return false;
    for (unsigned i = 0; i < size; ++i) bytes[done + i] = char(*v >> (8 * i));
    done += size;
  }
  return true;
}

bool Control::poke(uint32_t addr, const std::string& bytes) {
  auto length = uint32_t(bytes.size());
  if (port_)
    return port_->writeMemory(addr, reinterpret_cast<const uint8_t*>(bytes.data()), length);
  // Writes go over the bus as the core's stores would: a device sees each one.
  return board_->debugWriteBytes(addr, reinterpret_cast<const uint8_t*>(bytes.data()), length);
}

std::vector<std::pair<std::string, uint32_t>> Control::registers() {
  if (!port_) return {};
  static const char* const kNames[] = {"r0",  "r1",      "r2",      "r3",        "r4",     "r5",
                                       "r6",  "r7",      "r8",      "r9",        "r10",    "r11",
                                       "r12", "sp",      "lr",      "pc",        "xpsr",   "msp",
                                       "psp", "primask", "basepri", "faultmask", "control"};
  std::vector<std::pair<std::string, uint32_t>> regs;
  for (size_t i = 0; i < std::size(kNames); ++i)
    regs.emplace_back(kNames[i], port_->reg(sim::debug::CoreReg(i)));
  return regs;
}

std::string Control::saveState(const std::string& path,
                               std::function<void(const std::string&)> done) {
  // A debugger sharing the board (--gdb) starts its runs from reset.
  if (!states_) return "states are not taken while a debugger shares the board";
  // Refused while the board stands, not after it moved.
  if (std::string error = checkWritable(path, "state file"); !error.empty()) return error;
  states_->atCleanPoint([this, path, done] {
    done(states_->save(path));
    serve();
  });
  return {};
}

std::string Control::loadState(const std::string& path) {
  if (!load_) return "states are not loaded while a debugger shares the board";
  return load_(path);
}

std::string Control::armFault(const std::string& spec) {
  sim::SdCard* card = slot_ ? slot_->card() : nullptr;
  if (!card) return "no card in the slot (start the board with --sd IMAGE)";
  try {
    card->armFault(parseSdFault(spec));
  } catch (const UsageError& e) {
    return e.what();
  }
  return {};
}

}  // namespace app
