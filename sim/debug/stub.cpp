/*
 * Answers gdb's remote protocol for one target. Session turns line bytes into packets and
 * acknowledges them; GdbStub::handle looks each one up in the table of rows, and the handler works
 * on the DebugPort and sends its reply back through Session, which frames it. A resume blocks
 * inside its handler until the core stops, and meanwhile the port calls Session::interrupted to
 * look for the interrupt byte; other events that arrive then are queued and answered after the
 * stop. end_ marks the session as over, and Session::feed takes no further bytes once it is set.
 */
#include "sim/debug/stub.h"

#include <cstdio>

#include "sim/debug/target_xml.h"

namespace sim::debug {

namespace {
constexpr const char* kMalformed = "E01";  // a packet whose arguments cannot be read
constexpr const char* kNoMemory = "E0e";   // an address nothing answers
constexpr const char* kRefused = "E16";    // a request the target cannot do

// "addr,len" in hex, both within 32 bits.
bool addrLen(std::string_view s, uint32_t& addr, uint32_t& len) {
  // "8000000,10" gives address 0x8000000 and length 16. A missing number on either side fails, as
  // parseHex wants at least one digit, and the outputs are written only on success.
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = parseHex(s.substr(0, comma)), l = parseHex(s.substr(comma + 1));
  if (!a || !l || *a > 0xFFFFFFFF || *l > 0xFFFFFFFF) return false;
  addr = uint32_t(*a);
  len = uint32_t(*l);
  return true;
}

// Only the low eight bits are kept, so the result is always two digits: 5 gives "05", 256 gives
// "00".
std::string hex2(unsigned v) {
  char t[4];
  std::snprintf(t, sizeof t, "%02x", v & 0xFF);
  return t;
}

std::string hexNumber(size_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "%zx", v);
  return t;
}

constexpr const char* kHelp =
    "monitor reset        the whole board to power-on, halted at the reset vector\n"
    "monitor reset halt   the same\n"
    "monitor halt         the core is halted whenever gdb has the prompt: nothing to do\n"
    "monitor time         board time and instructions run\n"
    "monitor image FILE   names places by FILE's symbols (the ELF gdb loaded into flash)\n"
    "monitor step-irq on  a step takes a pending interrupt (ends in its handler)\n"
    "monitor step-irq off a step stays in the same context (the default)\n"
    "monitor help         this list\n";
}  // namespace

// The port is held by reference and must outlive the stub. `interrupted` is handed on to the port
// with each resume, forward or reverse.
GdbStub::GdbStub(DebugPort& port, Send send, std::function<bool()> interrupted)
    : port_(port), send_(std::move(send)), interrupted_(std::move(interrupted)) {}

void GdbStub::console(const std::string& text) { reply("O" + toHex(text)); }

// Registers sent along with a stop, so that gdb need not ask for them: 0d is number 13, the stack
// pointer, and 0f is 15, the pc, both in hex as the protocol numbers them.
std::string GdbStub::expedite() {
  return "0d:" + wordHex(port_.reg(CoreReg::Sp)) + ";0f:" + wordHex(port_.reg(CoreReg::Pc)) +
         ";thread:1;";
}

// Builds the one reply that ends a step or resume. A note goes out first as console output, since
// gdb takes O packets only while it still waits for the stop.
void GdbStub::stopped(const StopReason& stop) {
  std::string r;
  if (!stop.note.empty()) console(stop.note + "\n");
  switch (stop.kind) {
    case StopReason::Step:
      r = "T05" + expedite();
      break;
    case StopReason::Breakpoint:
      r = "T05" + expedite() + (stop.point == PointKind::Hardware ? "hwbreak:;" : "swbreak:;");
      break;
    case StopReason::Watchpoint: {
      const char* what = stop.point == PointKind::Write  ? "watch"
                         : stop.point == PointKind::Read ? "rwatch"
                                                         : "awatch";
      char addr[16];
      // The address goes out as a plain number, most significant digit first, unlike register
      // values: 0x20000010 gives "watch:20000010;".
      std::snprintf(addr, sizeof addr, "%x", stop.addr);
      r = "T05" + expedite() + what + ":" + addr + ";";
      break;
    }
    case StopReason::Interrupted:
      r = "T02" + expedite();
      break;
    case StopReason::Fault:
      r = "T0b" + expedite();
      break;
    case StopReason::Halted:
      r = "T05" + expedite();
      break;
    case StopReason::Exited:
      // A signal takes precedence over the exit status: signal 15 gives "X0f", and without a
      // signal status 1 gives "W01". Setting end_ here is what lets the serving loop finish.
      r = stop.signal ? "X" + hex2(unsigned(stop.signal)) : "W" + hex2(unsigned(stop.status));
      end_ = End::Exited;
      break;
  }
  // gdb then says it has no more reverse-execution history.
  if (stop.historyStart && stop.kind != StopReason::Exited) r += "replaylog:begin;";
  // Kept whole so that a later `?` can repeat the stop without running anything.
  lastStop_ = r;
  reply(r);
}

void GdbStub::refuseTooLong() { reply(kMalformed); }

// Goes through stopped so that the X reply and end_ are set exactly as for a run that ended by
// itself.
void GdbStub::terminated(int signal) {
  StopReason end;
  end.kind = StopReason::Exited;
  end.signal = signal;
  stopped(end);
}

// Returns only when the core has stopped, with the stop reply sent; the handlers that call it must
// not reply again.
void GdbStub::run(bool step) { stopped(step ? port_.step(stepIrq_) : port_.resume(interrupted_)); }

void GdbStub::reverse(bool step) {
  std::optional<StopReason> stop = step ? port_.reverseStep() : port_.reverseResume(interrupted_);
  if (!stop) return reply(kRefused);  // no history kept
  stopped(*stop);
}

// For "s:1;c" the first action names thread 1, so the core steps and the `c` is never looked at.
// An action for another thread is skipped; if none is left for ours, the packet is malformed and
// nothing runs.
void GdbStub::vCont(std::string_view actions) {
  // vCont;action[:thread];... (`actions` after its first ';'): the first action for our
  // thread (1, all, or unnamed) is it.
  for (;;) {
    size_t end = actions.find(';');
    std::string_view action = actions.substr(0, end);
    std::string_view thread;
    if (size_t colon = action.find(':'); colon != std::string_view::npos) {
      thread = action.substr(colon + 1);
      action = action.substr(0, colon);
    }
    bool ours =
        thread.empty() || thread == "1" || thread == "-1" || thread == "p1.1" || thread == "p1.-1";
    if (ours) {
      if (action.empty()) return reply(kMalformed);
      char c = action[0];
      // The signal number must be readable hex, but it is then dropped: C05 resumes just as c
      // does.
      if ((c == 'C' || c == 'S') && !parseHex(action.substr(1))) return reply(kMalformed);
      if (c == 'c' || c == 'C') return run(false);
      if (c == 's' || c == 'S') return run(true);
      return reply(kMalformed);  // 't', 'r': not offered
    }
    if (end == std::string_view::npos) break;
    actions = actions.substr(end + 1);
  }
  reply(kMalformed);
}

// n must be below gdbRegisters().size(); the callers check it. A 64-bit register is two
// neighbouring CoreReg values, the low word first, which gives its eight bytes in little-endian
// order.
std::string GdbStub::regHex(size_t n) {
  const GdbReg& r = gdbRegisters()[n];
  std::string s = wordHex(port_.reg(r.low));
  if (r.bits == 64) s += wordHex(port_.reg(CoreReg(int(r.low) + 1)));
  return s;
}

// The size is checked before the port is touched, so a wrong length changes nothing. n must be in
// range, as for regHex.
bool GdbStub::setReg(size_t n, std::string_view hex) {
  const GdbReg& r = gdbRegisters()[n];
  auto bytes = fromHex(hex);
  if (!bytes || bytes->size() != r.bits / 8) return false;
  for (unsigned w = 0; w < r.bits / 32; ++w) {
    uint32_t v = 0;
    // Builds the word from its highest byte down: "78563412" decodes to 78 56 34 12 and becomes
    // 0x12345678.
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t((*bytes)[4 * w + unsigned(i)]);
    port_.setReg(CoreReg(int(r.low) + int(w)), v);
  }
  return true;
}

void GdbStub::readRegisters() {
  std::string s;
  for (size_t n = 0; n < gdbRegisters().size(); ++n) s += regHex(n);
  reply(s);
}

bool GdbStub::writeRegisters(std::string_view hex) {
  // All or nothing: the whole block is checked before any register changes.
  size_t need = 0;
  // Four bits a digit: a 32-bit register takes 8 digits and a 64-bit one 16, in the same order as
  // readRegisters sends them.
  for (const GdbReg& r : gdbRegisters()) need += r.bits / 4;
  if (hex.size() != need || !fromHex(hex)) return false;
  size_t at = 0;
  for (size_t n = 0; n < gdbRegisters().size(); ++n) {
    size_t digits = gdbRegisters()[n].bits / 4;
    // The result can be ignored: the length and the digits of the whole block have been checked
    // above.
    setReg(n, hex.substr(at, digits));
    at += digits;
  }
  return true;
}

void GdbStub::readMemory(std::string_view args) {
  uint32_t addr, len;
  // Each byte becomes two digits in the reply, so at most 0x2000 bytes fit in a payload of 0x4000.
  if (!addrLen(args, addr, len) || len > PacketReader::kMaxPayload / 2) return reply(kMalformed);
  std::string bytes(len, '\0');
  if (len && !port_.readMemory(addr, reinterpret_cast<uint8_t*>(bytes.data()), len))
    return reply(kNoMemory);
  reply(toHex(bytes));
}

// Serves both M (hex data) and X (raw bytes, whose escapes the PacketReader has already undone).
// The data must be exactly as long as announced, or nothing is written.
void GdbStub::writeMemory(std::string_view args, bool binary) {
  size_t colon = args.find(':');
  uint32_t addr, len;
  if (colon == std::string_view::npos || !addrLen(args.substr(0, colon), addr, len))
    return reply(kMalformed);
  std::string_view data = args.substr(colon + 1);
  std::string bytes;
  if (binary) {
    bytes = std::string(data);
  } else {
    auto decoded = fromHex(data);
    if (!decoded) return reply(kMalformed);
    bytes = std::move(*decoded);
  }
  if (bytes.size() != len) return reply(kMalformed);
  // A length of 0 never reaches the port and is answered OK; gdb sends such an X packet to learn
  // whether binary writes are offered.
  if (len && !port_.writeMemory(addr, reinterpret_cast<const uint8_t*>(bytes.data()), len))
    return reply(kNoMemory);
  reply("OK");
}

void GdbStub::point(std::string_view args, bool insert) {
  // type,addr,kind (kind: the breakpoint's size, or the watched length); conditions after ';'
  // are not offered and so never sent.
  // Types 0 to 4 are offered; the others are not (an empty reply).
  if (args.empty()) return reply(kMalformed);
  if (args[0] < '0' || args[0] > '4') return reply("");
  if (args.size() < 2 || args[1] != ',') return reply(kMalformed);
  // The digit is cast straight to PointKind, so the enumerators must keep the protocol's numbering
  // from 0 to 4.
  PointKind kind = PointKind(args[0] - '0');
  uint32_t addr, len;
  std::string_view rest = args.substr(2);
  rest = rest.substr(0, rest.find(';'));
  if (!addrLen(rest, addr, len) || len == 0) return reply(kMalformed);
  bool ok = insert ? port_.insertPoint(kind, addr, len) : port_.removePoint(kind, addr, len);
  reply(ok ? "OK" : kRefused);
}

// Output goes out as O packets and the closing OK ends the command, whatever its outcome: a
// refused reset or an unknown command is told in text, not as an error reply.
void GdbStub::monitor(std::string_view command) {
  while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
  while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
  if (command == "reset" || command == "reset halt") {
    // reset returns the reason for a refusal, and an empty string when it was done. Only then is
    // the last stop forgotten, as a refused reset leaves the board where it stopped.
    if (std::string refused = port_.reset(); !refused.empty()) {
      console("reset refused, the board goes on as it was: " + refused + "\n");
    } else {
      lastStop_.clear();  // the reset stop again
      console("board reset to power-on; halted at the reset vector\n");
    }
  } else if (command.starts_with("image ")) {
    std::string_view path = command.substr(6);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    console(port_.useImage(std::string(path)) + "\n");
  } else if (command == "time") {
    console(port_.timeReport() + "\n");
  } else if (command == "step-irq on" || command == "step-irq off") {
    stepIrq_ = command == "step-irq on";
    console(stepIrq_ ? "a step takes a pending interrupt\n" : "a step stays in the same context\n");
  } else if (command == "halt") {
    console("the core is halted\n");  // the stub answers only while it is
  } else if (command == "help" || command.empty()) {
    console(kHelp);
  } else {
    console("unknown monitor command: " + std::string(command) + " (monitor help lists them)\n");
  }
  reply("OK");
}

// Starts with "PacketSize=4000" (hex for 16384) and adds what the rows name, so a new packet is
// announced by giving its row a feature. What gdb says of itself is not looked at.
void GdbStub::supported(std::string_view) {
  std::string r = "PacketSize=" + hexNumber(PacketReader::kMaxPayload);
  for (const Row& row : rows())
    if (row.feature) r += std::string(";") + row.feature;
  reply(r);
}

void GdbStub::xferFeatures(std::string_view args) { xfer(targetDescription(), "target.xml", args); }

void GdbStub::xferMemoryMap(std::string_view args) { xfer(memoryMap(), "", args); }

// Sends one slice of a document, marked `m` if more follows and `l` if it is the last. With 20000
// bytes, a request for 4000 (hex) at 0 gets `m` and 16383 bytes; the next, at 3fff, gets `l` and
// the remaining 3617.
void GdbStub::xfer(const std::string& doc, std::string_view annex, std::string_view args) {
  // annex:offset,length
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return reply(kMalformed);
  if (args.substr(0, colon) != annex) return reply(annex.empty() ? "" : kNoMemory);
  uint32_t off, len;
  if (!addrLen(args.substr(colon + 1), off, len)) return reply(kMalformed);
  // Must come before substr, which throws for an offset past the end.
  if (off >= doc.size()) return reply("l");
  // One byte of the payload is taken by the leading `m` or `l`.
  len = std::min<uint32_t>(len, PacketReader::kMaxPayload - 1);
  std::string part = doc.substr(off, len);
  reply((off + part.size() >= doc.size() ? "l" : "m") + part);
}

void GdbStub::rcmd(std::string_view args) {
  auto text = fromHex(args);
  if (!text) return reply(kMalformed);
  monitor(*text);
}

// Takes effect after this packet: Session::take has already sent its '+' by the time the handler
// runs.
void GdbStub::noAckMode(std::string_view) {
  noAck_ = true;
  reply("OK");
}

void GdbStub::flashErase(std::string_view args) {
  uint32_t addr, len;
  if (!addrLen(args, addr, len)) return reply(kMalformed);
  reply(port_.flashErase(addr, len) ? "OK" : kNoMemory);
}

// The data is raw and carries no length of its own: everything after the first colon is written,
// further colons included.
void GdbStub::flashWrite(std::string_view args) {
  size_t colon = args.find(':');
  auto addr = parseHex(args.substr(0, colon));
  if (colon == std::string_view::npos || !addr || *addr > 0xFFFFFFFF) return reply(kMalformed);
  std::string_view data = args.substr(colon + 1);
  bool ok = port_.flashWrite(uint32_t(*addr), reinterpret_cast<const uint8_t*>(data.data()),
                             uint32_t(data.size()));
  reply(ok ? "OK" : kNoMemory);
}

void GdbStub::flashDone(std::string_view) {
  port_.flashDone();
  reply("OK");
}

void GdbStub::readRegister(std::string_view args) {
  auto n = parseHex(args);
  if (!n) return reply(kMalformed);
  if (*n >= gdbRegisters().size()) return reply(kNoMemory);
  reply(regHex(size_t(*n)));
}

// "f=00010008" sets register 15 to 0x08000100: the number is plain hex, the value is in target
// byte order.
void GdbStub::writeRegister(std::string_view args) {
  size_t eq = args.find('=');
  auto n = parseHex(args.substr(0, eq));
  if (eq == std::string_view::npos || !n) return reply(kMalformed);
  if (*n >= gdbRegisters().size()) return reply(kNoMemory);
  reply(setReg(size_t(*n), args.substr(eq + 1)) ? "OK" : kMalformed);
}

// "05;8000100" with a signal reads 05, drops it and resumes at 0x8000100. Everything is parsed
// before the pc is set, so a malformed packet neither moves the pc nor runs the core.
void GdbStub::resumeAt(std::string_view args, bool withSignal, bool step) {
  // [sig][;addr] or [addr]: a resume address sets the pc first; signals mean nothing here.
  std::string_view addr = args;
  if (withSignal) {
    size_t semi = args.find(';');
    if (!parseHex(args.substr(0, semi))) return reply(kMalformed);
    addr = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
  }
  if (!addr.empty()) {
    auto a = parseHex(addr);
    if (!a || *a > 0xFFFFFFFF) return reply(kMalformed);
    port_.setReg(CoreReg::Pc, uint32_t(*a));
  }
  run(step);
}

// end_ is set along with the port's release, so the serving loop ends after this reply and any
// bytes still buffered are dropped.
void GdbStub::detach(std::string_view) {
  port_.detach();
  end_ = End::Detached;
  reply("OK");
}

void GdbStub::kill(std::string_view) {
  port_.kill();
  end_ = End::Killed;  // no reply
}

void GdbStub::vKill(std::string_view) {
  port_.kill();
  end_ = End::Killed;
  reply("OK");
}

// Every packet offered: its name (or what it starts with), its handler, what it needs of the
// target, and what qSupported says of it. The first row whose name fits takes the packet;
// a packet no row takes is not offered (an empty reply).
const std::vector<GdbStub::Row>& GdbStub::rows() {
  using N = Needs;
  // The handlers capture nothing and are given the stub, so the one static table, built at the
  // first call, serves every GdbStub.
  auto ok = [](GdbStub& s, std::string_view) { s.reply("OK"); };
  static const std::vector<Row> table = {
      {"?", false, [](GdbStub& s, std::string_view) { s.reply(s.lastStop()); }, N::Core},
      {"g", false, [](GdbStub& s, std::string_view) { s.readRegisters(); }, N::Core},
      {"G", true,
       [](GdbStub& s, std::string_view a) { s.reply(s.writeRegisters(a) ? "OK" : kMalformed); },
       N::Core},
      {"p", true, [](GdbStub& s, std::string_view a) { s.readRegister(a); }, N::Core},
      {"P", true, [](GdbStub& s, std::string_view a) { s.writeRegister(a); }, N::Core},
      {"m", true, [](GdbStub& s, std::string_view a) { s.readMemory(a); }, N::Core},
      {"M", true, [](GdbStub& s, std::string_view a) { s.writeMemory(a, false); }, N::Core},
      {"X", true, [](GdbStub& s, std::string_view a) { s.writeMemory(a, true); }, N::Core},
      {"c", true, [](GdbStub& s, std::string_view a) { s.resumeAt(a, false, false); }, N::Run},
      {"C", true, [](GdbStub& s, std::string_view a) { s.resumeAt(a, true, false); }, N::Run},
      {"s", true, [](GdbStub& s, std::string_view a) { s.resumeAt(a, false, true); }, N::Run},
      {"S", true, [](GdbStub& s, std::string_view a) { s.resumeAt(a, true, true); }, N::Run},
      {"vCont?", false, [](GdbStub& s, std::string_view) { s.reply("vCont;c;C;s;S"); }, N::Run,
       "vContSupported+"},
      {"vCont;", true, [](GdbStub& s, std::string_view a) { s.vCont(a); }, N::Run},
      {"bs", false, [](GdbStub& s, std::string_view) { s.reverse(true); }, N::Run, "ReverseStep+"},
      {"bc", false, [](GdbStub& s, std::string_view) { s.reverse(false); }, N::Run,
       "ReverseContinue+"},
      {"Z", true, [](GdbStub& s, std::string_view a) { s.point(a, true); }, N::Core,
       "swbreak+;hwbreak+"},
      {"z", true, [](GdbStub& s, std::string_view a) { s.point(a, false); }, N::Core},
      {"D", true, [](GdbStub& s, std::string_view a) { s.detach(a); }, N::Nothing},
      {"k", false, [](GdbStub& s, std::string_view a) { s.kill(a); }, N::Nothing},
      {"vKill", true, [](GdbStub& s, std::string_view a) { s.vKill(a); }, N::Nothing},
      // The one thread is always selected and alive.
      {"H", true, ok, N::Nothing},
      {"T", true, ok, N::Nothing},
      {"qSupported", true, [](GdbStub& s, std::string_view a) { s.supported(a); }, N::Nothing},
      {"qAttached", true, [](GdbStub& s, std::string_view) { s.reply("1"); }, N::Nothing},
      {"qC", false, [](GdbStub& s, std::string_view) { s.reply("QC1"); }, N::Nothing},
      {"qfThreadInfo", false, [](GdbStub& s, std::string_view) { s.reply("m1"); }, N::Nothing},
      {"qsThreadInfo", false, [](GdbStub& s, std::string_view) { s.reply("l"); }, N::Nothing},
      {"qSymbol", true, ok, N::Nothing},
      {"qRcmd,", true, [](GdbStub& s, std::string_view a) { s.rcmd(a); }, N::Board},
      {"qXfer:features:read:", true, [](GdbStub& s, std::string_view a) { s.xferFeatures(a); },
       N::Nothing, "qXfer:features:read+"},
      {"qXfer:memory-map:read:", true, [](GdbStub& s, std::string_view a) { s.xferMemoryMap(a); },
       N::Nothing, "qXfer:memory-map:read+"},
      {"QStartNoAckMode", false, [](GdbStub& s, std::string_view a) { s.noAckMode(a); }, N::Nothing,
       "QStartNoAckMode+"},
      {"vFlashErase:", true, [](GdbStub& s, std::string_view a) { s.flashErase(a); }, N::Flash},
      {"vFlashWrite:", true, [](GdbStub& s, std::string_view a) { s.flashWrite(a); }, N::Flash},
      {"vFlashDone", false, [](GdbStub& s, std::string_view a) { s.flashDone(a); }, N::Flash},
  };
  return table;
}

// Rows are tried in table order, so a name that begins like an earlier prefix row would never be
// reached: new rows of that sort must go above it. The handler gets what follows the name; for
// "m8000000,10" that is "8000000,10".
void GdbStub::handle(std::string_view p) {
  for (const Row& row : rows()) {
    if (row.prefix ? !p.starts_with(row.name) : p != row.name) continue;
    // Once the run is over nothing is left to look at or run.
    if (row.needs != Needs::Nothing && end_ != End::None) return reply(kRefused);
    return row.handler(*this, p.substr(row.name.size()));
  }
  reply("");  // not offered (vMustReplyEmpty among them)
}

// --- the session on the line

Session::Session(DebugPort& port, std::function<void(std::string_view)> write,
                 std::function<int()> poll)
    : write_(std::move(write)),
      poll_(std::move(poll)),
      stub_(
          port,
          [this](const std::string& payload) {
            lastFrame_ = frame(payload);
            write_(lastFrame_);
          },
          [this] { return interrupted(); }) {}

// Called by the port while the core runs. It reads what is left of the buffer feed is working
// through before it polls the line, so bytes keep their order. With "$c#63" and 0x03 received
// together, feed starts the run at the last digit and the 0x03 is found here, in rest_.
bool Session::interrupted() {
  auto next = [this]() -> int {
    if (rest_.empty()) return poll_();
    int c = uint8_t(rest_.front());
    rest_.remove_prefix(1);
    buffered_ = !rest_.empty();
    return c;
  };
  // Stops at the interrupt byte and leaves later bytes for feed. A packet that is only partly
  // there stays in reader_ and is completed by a later call or by feed.
  for (int c; (c = next()) >= 0;) {
    auto e = reader_.feed(uint8_t(c));
    if (!e) continue;
    if (e->kind == PacketReader::Event::Interrupt) return true;
    waiting_.push_back(std::move(*e));  // answered once the core stopped
  }
  return false;
}

void Session::take(const PacketReader::Event& e) {
  using Event = PacketReader::Event;
  switch (e.kind) {
    case Event::Packet:
      // Sent before handling, because a resume does not return until the core stops and gdb would
      // take the silence for a lost packet.
      if (!stub_.noAck()) write_("+");
      stub_.handle(e.payload);
      break;
    case Event::BadPacket:
      if (!stub_.noAck()) write_("-");
      break;
    case Event::TooLong:  // taken, and refused: a resend would be as long
      if (!stub_.noAck()) write_("+");
      stub_.refuseTooLong();
      break;
    case Event::Nack:
      // Repeats the last framed reply as it was sent; '+' and '-' bypass lastFrame_, so they are
      // never what is repeated.
      if (!lastFrame_.empty()) write_(lastFrame_);
      break;
    case Event::Interrupt:  // late for a run that stopped already: nothing to interrupt
    case Event::Ack:
      break;
  }
}

// rest_ is a member because a resume started from take reads on from it through interrupted; the
// loop then carries on from wherever that left it. buffered_ is kept in step with rest_ at each
// byte.
void Session::feed(std::string_view bytes) {
  rest_ = bytes;
  buffered_ = !rest_.empty();
  while (!rest_.empty()) {
    char c = rest_.front();
    rest_.remove_prefix(1);
    buffered_ = !rest_.empty();
    if (stub_.ended() != GdbStub::End::None) break;
    if (auto e = reader_.feed(uint8_t(c))) take(*e);
    // Events queued during a run came before the bytes still in rest_, so they are answered first.
    // One of them may itself resume the core and queue more.
    while (!waiting_.empty() && stub_.ended() == GdbStub::End::None) {
      // Moved out of the queue before take, which can append to the queue while the handler still
      // reads this payload.
      PacketReader::Event next = std::move(waiting_.front());
      waiting_.pop_front();
      take(next);
    }
  }
  // The view points into the caller's buffer, which is not valid beyond this call.
  rest_ = {};
  buffered_ = false;
}

}  // namespace sim::debug
