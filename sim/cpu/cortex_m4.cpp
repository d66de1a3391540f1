#include "sim/cpu/cortex_m4.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace sim::cpu {

namespace {

// One window per 512 MiB area of the memory map, from its first device to its last: the
// library looks its blocks up on every store, and few blocks keep that short. An access to a
// hole inside a window reaches the bus, which answers with the same bus fault.
std::vector<std::pair<uint32_t, uint64_t>> deviceWindows(Bus& bus) {
  std::vector<std::pair<uint32_t, uint64_t>> windows;
  std::vector<Region> regions = bus.regions();
  std::sort(regions.begin(), regions.end(),
            [](const Region& a, const Region& b) { return a.base < b.base; });
  for (const Region& r : regions) {
    if (!windows.empty() && windows.back().first >> 29 == r.base >> 29)
      windows.back().second = std::max(windows.back().second, uint64_t(r.base) + r.size);
    else
      windows.push_back({r.base, uint64_t(r.base) + r.size});
  }
  return windows;
}

}  // namespace

CortexM4::CortexM4(Board& board, const ElfImage& image)
    : board_(board),
      engine_(*this, deviceWindows(board.bus())),
      cycles_(board, engine_, *this),
      exceptions_(board, engine_),
      image_(image) {
  for (const auto& c : image.chunks)
    std::memcpy(engine_.span(c.addr, uint32_t(c.bytes.size())), c.bytes.data(), c.bytes.size());
  useSymbols(std::make_shared<const ElfImage>(image));
  board_.useMemory(this);
  board_.scs().attachCore(this);
  board_.state().add("core", 1, [this](StateArchive& a) { state(a); });
  // The interpreter reaches what the library maps: the memories, flash read-only (also at its
  // boot alias), and the devices' windows.
  bus_.cpu = this;
  auto area = [&](uint32_t base, const MemoryArea& a) {
    bus_.areas[bus_.areaCount++] = {base, a.size, engine_.area(a), a.store};
  };
  area(kSramArea.base, kSramArea);
  area(kFlashArea.base, kFlashArea);
  area(kCcmArea.base, kCcmArea);
  area(kBootAlias, kFlashArea);
  for (auto [base, end] : deviceWindows(board_.bus())) {
    if (bus_.windowCount == std::size(bus_.windows)) {
      interpretOn_ = false;  // more than it can hold: the library alone
      break;
    }
    bus_.windows[bus_.windowCount++] = {base, end};
  }
  forgetDecoded();
  cycles_.markDeviceBlocks(interpretOn_);
}

CortexM4::~CortexM4() {
  board_.state().remove("core");
  board_.scs().attachCore(nullptr);
  board_.useMemory(nullptr);
}

// --- memory

uint8_t* CortexM4::span(uint32_t addr, uint32_t length, const Master& by) {
  // DMA reaches SRAM and flash; the core-coupled RAM is the core's alone.
  const MemoryArea* a = areaHolding(addr, length);
  if (watcher_ && a && a->dma) watcher_->access(addr, length, by.write, &by);
  return a && a->dma ? engine_.area(*a) + (addr - a->base) : nullptr;
}

std::optional<CortexM4::StackUse> CortexM4::stackUse() const {
  if (!stack_ || !kSramArea.holds(stack_->addr, stack_->size)) return std::nullopt;
  uint32_t top = std::min(initialSp_, stack_->addr + stack_->size);
  const uint8_t* sram = engine_.area(kSramArea);
  uint32_t a = stack_->addr;
  for (; a < top; a += 4) {
    uint32_t w;
    std::memcpy(&w, sram + (a - kSramArea.base), 4);
    if (w != kStackPaint) break;
  }
  return StackUse{stack_->size, top - a};
}

bool CortexM4::mustStop() const {
  return aborted_ || atClean_ || exceptions_.pendingFault() ||
         (exceptions_.interruptDue() && !holdInterrupts_) ||
         (debugging_ && (debugHalt_.kind != DebugHalt::None || debugAsked_));
}

void CortexM4::abort() {
  if (!aborted_) error_ = std::current_exception();
  aborted_ = true;
  engine_.requestStop();
}

// --- callbacks

void CortexM4::due(uint32_t blockInstructions) {
  cycles_.unrun(blockInstructions);  // the block has not run yet
  cycles_.sync();
  try {
    board_.service();
  } catch (const FaultTaken&) {
  } catch (...) {
    abort();
    return;
  }
  // A replay that lands inside this block lands there: the recorded run ran on through it
  // before it stopped, so the states there are those of the block run.
  uint64_t at = instructions();
  bool landsHere = landAt_ && at <= landAt_ && landAt_ < at + blockInstructions;
  if (mustStop() && !landsHere) {
    engine_.requestStop();  // before the block: it runs when the emulation resumes
    cycles_.stopBeforeBlock(blockInstructions);
    return;
  }
  regrant();
  cycles_.rerun(blockInstructions);
}

void CortexM4::stuck(uint32_t addr, uint32_t blockInstructions) {
  cycles_.unrun(blockInstructions);  // the block has not run
  cycles_.sync();
  try {
    const std::string& fault = board_.lastFault();
    board_.stop(StopKind::NothingToWaitFor,
                "stuck at " + where(addr) + (fault.empty() ? "" : ", after " + fault));
  } catch (...) {
    abort();
  }
}

// The store the core has just made through: the same device state takes it the same way.
CortexM4::Repeat CortexM4::repeatStore(uint32_t addr, unsigned size, uint32_t value) {
  const LastStore& l = lastStore_;
  if (!l.valid || l.addr != addr || l.size != size || l.value != value) return Repeat::NotMade;
  deviceWrite(addr, size, value);
  // Refused, or the run ends (the store's access saw the time limit): the stop is asked for.
  return lastStore_.valid && !aborted_ ? Repeat::Made : Repeat::MadeAndStops;
}

uint64_t CortexM4::repeatStores(uint32_t addr, unsigned size, uint32_t value, uint64_t passes,
                                uint32_t passInstructions, uint32_t leadInstructions) {
  const LastStore& l = lastStore_;
  uint64_t made = 0;
  // A watched store is reported store by store.
  if (l.valid && l.addr == addr && l.size == size && l.value == value && !watcher_ && !aborted_) {
    try {
      made = board_.writeRepeated(addr, size, value, passes, passInstructions, leadInstructions);
    } catch (...) {
      abort();  // a signal seen after them: the run ends at the next block
    }
  }
  regrant();
  return made;
}

void CortexM4::useSymbols(std::shared_ptr<const ElfImage> image) {
  symbols_ = std::move(image);
  uint32_t oldHalt = haltAddr_;
  haltAddr_ = 0;
  stack_.reset();
  initialSp_ = symbols_->initialSp;
  if (auto halt = symbols_->symbol("_Z13platform_halt")) haltAddr_ = halt->addr & ~1u;
  // The startup code's stack array; its section may carry alignment padding.
  stack_ = symbols_->symbol("pulStack");
  if (!stack_) stack_ = symbols_->section(".co_stack");
  // The library's exit address rather than a code hook: nothing to pay on other instructions.
  std::vector<uint32_t> others;
  for (uint32_t a : engine_.exits())
    if (a != oldHalt) others.push_back(a);
  setExits(others);
}

bool CortexM4::flashHolds(const ElfImage& image) const {
  const uint8_t* flash = engine_.area(kFlashArea);
  // The bytes a loader writes (the sections), else every chunk's.
  std::vector<std::pair<uint32_t, uint32_t>> ranges = image.loaded;
  if (ranges.empty())
    for (const auto& c : image.chunks) ranges.push_back({c.addr, uint32_t(c.bytes.size())});
  for (auto [addr, length] : ranges) {
    if (!kFlashArea.holds(addr, length)) continue;
    for (const auto& c : image.chunks)
      for (uint32_t a = std::max(addr, c.addr);
           a < std::min<uint64_t>(uint64_t(addr) + length, uint64_t(c.addr) + c.bytes.size()); ++a)
        if (flash[a - kFlashArea.base] != c.bytes[a - c.addr]) return false;
  }
  return true;
}

std::string CortexM4::where(uint32_t addr) const {
  std::string name = symbols_->nameAt(addr);
  return hex(addr) + (name.empty() ? "" : " (" + name + ")");
}

uint32_t CortexM4::deviceRead(uint32_t addr, unsigned size) {
  lastStore_.valid = false;
  if (aborted_) return 0;
  cycles_.sync();
  try {
    uint32_t v = board_.read(addr, size);
    if (watcher_) watcher_->access(addr, size, false, nullptr);
    regrant();
    cycles_.touchedDevice();
    return v;
  } catch (const FaultTaken&) {
    engine_.requestStop();
  } catch (...) {
    abort();
  }
  return 0;
}

void CortexM4::deviceWrite(uint32_t addr, unsigned size, uint32_t value) {
  lastStore_.valid = false;
  if (aborted_) return;
  cycles_.sync();
  try {
    board_.write(addr, size, value);
    if (watcher_) watcher_->access(addr, size, true, nullptr);
    regrant();
    cycles_.touchedDevice();
    lastStore_ = {true, size, addr, value};
  } catch (const FaultTaken&) {
    engine_.requestStop();
  } catch (...) {
    abort();
  }
}

void CortexM4::coreException(uint32_t intno) {
  if (aborted_) return;
  if (intno == Engine::kExcpExceptionExit) {
    cycles_.sync();
    try {
      exceptionReturn(engine_.reg(Reg::Pc) | 1);
      return;
    } catch (const FaultTaken&) {
    } catch (...) {
      abort();
      return;
    }
  } else {
    interrupted_ = int(intno);
  }
  engine_.requestStop();
}

void CortexM4::interruptTakeable() {
  if (running()) {
    cycles_.lookAtNextBlock();
    return;
  }
  if (!halted_) return;  // the run loop takes it before the emulation resumes
  // The firmware sits in its halt seam with interrupts live: each handler runs to its return.
  while (exceptions_.interruptDue()) {
    exceptions_.enter(board_.scs().enterNext(), false);
    execute();
  }
}

void CortexM4::fault(int exception) {
  exceptions_.pend(exception);
  throw FaultTaken{};
}

// --- the interpreter

void CortexM4::interpret(uint32_t blockInstructions) {
  // Where exactness rests on the library's hooks (a debugger, a recorder, a replay's count),
  // a handler could return by a branch, or a store could rewrite code the library translated
  // in RAM, the library runs.
  if (!interpretOn_ || debugging_ || watcher_ || cycles_.observer() || cycles_.limit() ||
      landingHook_ || engine_.counting() || halted_ || board_.scs().activeDepth() > 0 ||
      cycles_.ranCodeOutsideFlash())
    return;
  // Not at a block it does not run.
  const uint32_t at = cycles_.blockStart();
  const Decoded& d = decoded_[CycleAccount::slotOf(at)];
  if (d.addr == at && !d.block) return cycles_.notInterpreted(at);
  engine_.requestStop();  // before the block, which the interpreter runs
  cycles_.unrun(blockInstructions);
  interpretAsked_ = true;
}

Engine::Stop CortexM4::runEngine() {
  for (;;) {
    Engine::Stop stop = ran(engine_.run(engine_.reg(Reg::Pc)));
    if (!interpretAsked_) return stop;
    interpretAsked_ = false;
    if (stop.kind != Engine::Stop::Asked || aborted_) return stop;
    if (std::optional<Engine::Stop> ended = interpretOn()) return *ended;
  }
}

uint32_t CortexM4::InterpretedBus::deviceLoad(uint32_t addr, unsigned size) {
  touched = true;
  uint32_t v = cpu->deviceRead(addr, size);
  stopped = cpu->aborted_ || cpu->engine_.stopAsked();
  return v;
}

void CortexM4::InterpretedBus::deviceStore(uint32_t addr, unsigned size, uint32_t value) {
  touched = true;
  cpu->deviceWrite(addr, size, value);
  stopped = cpu->aborted_ || cpu->engine_.stopAsked();
}

std::optional<Engine::Stop> CortexM4::interpretOn() {
  // Code that touches no device for this many blocks goes back to the library, which runs
  // plain code faster.
  constexpr unsigned kPlainBlocks = 64;
  constexpr uint32_t kItBits = 0x0600FC00;
  const uint32_t xpsr = engine_.reg(Reg::Xpsr);
  if (xpsr & kItBits) {  // a block that starts inside an IT block: the library's alone
    cycles_.notInterpreted(engine_.reg(Reg::Pc) & ~1u);
    return std::nullopt;
  }
  engine_.takeStopAsked();  // the ask that stopped the library for this
  ++interpreterEntries_;
  interp::State s;
  engine_.readCore(s.r);
  s.r[15] &= ~1u;
  const uint32_t start = s.r[15];
  s.apsr = xpsr & 0xF8000000;
  interpreting_ = true;
  std::optional<Engine::Stop> ended;
  uint8_t itState = 0;
  unsigned plain = 0, ran = 0;
  bool stays = false;  // handed back at code it never runs (not code new to it, nor a look)
  const std::vector<uint32_t>& exits = engine_.exits();
  for (;;) {
    const uint32_t pc = s.r[15];
    uint32_t slot, size, count;
    if (!cycles_.known(pc, slot, size, count)) {
      stays = cycles_.idleLoopAt(pc);
      break;
    }
    Decoded& d = decoded_[slot];
    if (d.addr != pc || d.size != size) {
      d.addr = pc;
      d.size = size;
      d.block.reset();
      bool exit = std::any_of(exits.begin(), exits.end(),
                              [&](uint32_t a) { return a >= pc && a < pc + size; });
      if (!exit && kFlashArea.holds(pc, size))
        d.block = interp::Block::decode(engine_.span(pc, size), pc, size);
      if (d.block && d.block->instructions() != count) d.block.reset();
    }
    if (!d.block) {
      stays = true;
      break;
    }
    if (!cycles_.enter(slot)) break;
    bus_.touched = false;
    interp::Block::Outcome o = d.block->run(s, bus_);
    ++interpretedBlocks_;
    ++ran;
    if (o.refused) {
      // The library runs the refused instruction, as the rest of this block.
      cycles_.resumeInside(o.ran, s.r[15]);
      itState = o.itState;
      ++leftInside_;
      break;
    }
    if (o.abandoned || aborted_ || engine_.stopAsked()) {
      ended = Engine::Stop{Engine::Stop::Asked, s.r[15], {}, 0};
      break;
    }
    plain = bus_.touched ? 0 : plain + 1;
    if (plain >= kPlainBlocks) break;
  }
  interpreting_ = false;
  // A few blocks and back to the library for good (an idle loop's, or code it does not run):
  // entered here again and again, each entry would cost a stop of the library for little.
  constexpr unsigned kFewBlocks = 8;
  if (!ended && stays && ran < kFewBlocks) cycles_.notInterpreted(start);
  s.r[15] |= 1;
  engine_.writeCore(s.r);
  uint32_t it = (uint32_t(itState) & 0x03) << 25 | (uint32_t(itState) >> 2) << 10;
  engine_.setReg(Reg::Xpsr, (xpsr & ~(0xF8000000 | kItBits)) | s.apsr | it);
  return ended;
}

// --- the run loop

void CortexM4::run() { runFrom(true); }

void CortexM4::resume() { runFrom(false); }

void CortexM4::runFrom(bool reset) {
  if (reset) resetCore();
  auto start = std::chrono::steady_clock::now();
  try {
    if (sleeping_) sleep();  // a state taken asleep
    execute();
  } catch (...) {
    cycles_.sync();
    hostSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    throw;
  }
  throw std::logic_error("emulator: the run loop returned");
}

void CortexM4::resetCore() {
  uint32_t words[2];
  if (!engine_.read(kBootAlias, words, sizeof words))
    board_.stop(StopKind::HardFault,
                "lockup: vector table read at unmapped address " + hex(kBootAlias));
  uint32_t sp = words[0], pc = words[1];
  if (stack_ && stack_->addr >= kSramArea.base)
    for (uint32_t a = stack_->addr; a + 4 <= std::min(sp, stack_->addr + stack_->size); a += 4)
      std::memcpy(engine_.area(kSramArea) + (a - kSramArea.base), &kStackPaint, 4);
  engine_.setReg(Reg::Control, 0);
  engine_.setReg(Reg::Msp, sp);
  engine_.setReg(Reg::Sp, sp);
  engine_.setReg(Reg::Xpsr, 1u << 24);
  engine_.setReg(Reg::Primask, 0);
  engine_.setReg(Reg::Lr, 0xFFFFFFFF);
  engine_.setReg(Reg::Pc, pc | 1);
}

void CortexM4::execute() {
  for (;;) {
    cleanPointDue();
    if (atClean_) cleanPoint();
    if (halted_ && board_.scs().activeDepth() <= haltDepth_) return;
    if (debugging_ && debugHalt_.kind != DebugHalt::None) return;
    if (target_ && position() >= *target_) {
      debugHalt_ = {DebugHalt::Reached};
      return;
    }
    int fault = exceptions_.pendingFault();
    uint64_t entered = exceptions_.entered();
    exceptions_.takeWaiting();
    if (exceptions_.entered() != entered) lastEntryAt_ = instructions();
    if (debugging_ && fault) {
      // Stopped on the handler's first instruction, its frame stacked.
      debugHalt_ = {DebugHalt::Fault, fault};
      return;
    }
    if (target_ && position() >= *target_) {
      debugHalt_ = {DebugHalt::Reached};
      return;
    }
    regrant();
    if (target_)
      runToTarget();
    else
      afterStop(runEngine());
  }
}

// A replay's run: to the target's instruction, or one instruction on from a state at its
// count the target is past. A run that ends there ends the replay: the recorded run went on
// inside the block, and so no interrupt is taken here.
void CortexM4::runToTarget() {
  uint64_t now = instructions();
  uint64_t n = target_->instructions > now ? target_->instructions - now : 1;
  bool landed = false;
  Engine::Stop stop = runCounted(n, landed);
  afterStop(stop);
  if (landed && debugHalt_.kind == DebugHalt::None) debugHalt_ = {DebugHalt::Reached};
}

Engine::Stop CortexM4::runCounted(uint64_t count, bool& landed) {
  uint32_t pc = engine_.reg(Reg::Pc);
  if (!landingHook_) {
    Engine::Stop stop = ran(engine_.run(pc, count));
    landed = engine_.returnedByItself();
    if (landed) cycles_.stoppedAt(stop.pc);
    if (landed && stop.kind != Engine::Stop::Asked) stop.kind = Engine::Stop::Asked;
    return stop;
  }
  landAt_ = instructions() + count;
  landed_ = false;
  cycles_.limit(landAt_);
  Engine::Stop stop = ran(engine_.run(pc));
  cycles_.limit(0);
  landAt_ = 0;
  landed = landed_;
  if (landed) {
    cycles_.stoppedAt(stop.pc);  // the rest of the block did not run
    stop.kind = Engine::Stop::Asked;
  }
  return stop;
}

void CortexM4::landingCheck(void* self, uint32_t addr) {
  auto& cpu = *static_cast<CortexM4*>(self);
  uint64_t n = cpu.cycles_.instructions();  // to the end of the block being run
  // A clean point asked for: at the start of a block, before its first instruction.
  if (cpu.cleanAt_ && n >= cpu.cleanAt_ && cpu.debugging_ && !cpu.holdInterrupts_ &&
      cpu.cycles_.blockStart() == addr && cpu.cycles_.instructionsBefore(addr) >= cpu.cleanAt_) {
    cpu.cycles_.stopBeforeBlockHere();
    cpu.engine_.requestStop();
    return;
  }
  // Cheap while the count is not in the block being run.
  if (!cpu.landAt_ || n < cpu.landAt_) return;
  if (cpu.cycles_.instructionsBefore(addr) < cpu.landAt_) return;
  cpu.landed_ = true;
  cpu.engine_.requestStop();  // before this instruction
}

void CortexM4::landings(bool on) {
  if (on == (landingHook_ != 0)) return;
  if (!on) {
    engine_.unhook(landingHook_);
    landingHook_ = 0;
    return;
  }
  landingHook_ = engine_.hookCode(0, 0xFFFFFFFF, &CortexM4::landingCheck, this);
}

void CortexM4::afterStop(const Engine::Stop& stop) {
  lastStore_.valid = false;
  cycles_.sync();
  if (aborted_) std::rethrow_exception(error_);
  bool halting = stop.kind == Engine::Stop::Exit && stop.pc == haltAddr_;
  if (debugging_) {
    if (stop.kind == Engine::Stop::Exit && !halting) {
      debugHalt_ = {DebugHalt::Exit};
      return;
    }
    if (halting && !haltReported_) {
      haltReported_ = true;  // shown to the debugger first; the next run goes through it
      debugHalt_ = {DebugHalt::HaltSeam};
      return;
    }
    if (debugAsked_.exchange(false) && debugHalt_.kind == DebugHalt::None)
      debugHalt_ = {DebugHalt::Asked};
  }
  try {
    if (stop.kind == Engine::Stop::Sleep)
      sleep();
    else if (stop.kind != Engine::Stop::Asked && !halting)
      exceptions_.raise(stop, where(stop.pc));
    if (interrupted_ >= 0) {
      uint32_t n = uint32_t(interrupted_);
      interrupted_ = -1;
      exceptions_.coreException(n, stop.pc);
    }
  } catch (const FaultTaken&) {
  }
  if (halting) {
    halted_ = true;
    haltDepth_ = board_.scs().activeDepth();
    // platform_halt(reason, serveInterrupts)
    board_.halt(haltReason(), (engine_.reg(Reg::R1) & 0xFF) != 0);
  }
}

void CortexM4::sleep() {
  // Until an interrupt would pre-empt what runs (PRIMASK does not keep the core asleep).
  sleeping_ = true;
  struct Awake {
    bool& flag;
    ~Awake() { flag = false; }
  } awake{sleeping_};
  while (!board_.scs().takeable() && !debugAsked_) {
    board_.waitForEvent();
    cleanPointDue();
    if (atClean_ && !board_.scs().takeable()) cleanPoint();
  }
}

void CortexM4::exceptionReturn(uint32_t excret) {
  struct Mark {
    CortexM4& cpu;
    uint64_t entered = cpu.exceptions_.entered();
    ~Mark() {
      if (cpu.exceptions_.entered() != entered) cpu.lastEntryAt_ = cpu.instructions();
    }
  } mark{*this};
  exceptions_.unstack(excret);
  if (halted_ && board_.scs().activeDepth() <= haltDepth_) {
    board_.advanceCycles(Scs::kReturnCycles);
    engine_.requestStop();  // back in the halted context: it never runs again
    return;
  }
  exceptions_.chainOrReturn();
  regrant();
}

// --- under a debugger

CortexM4::DebugHalt CortexM4::debugRun() { return debugged(false, false); }

CortexM4::DebugHalt CortexM4::debugRunTo(Position target, bool stepOver) {
  return debugged(false, false, target, stepOver);
}

CortexM4::DebugHalt CortexM4::debugStep(bool takeInterrupts) {
  return debugged(true, takeInterrupts);
}

CortexM4::DebugHalt CortexM4::debugged(bool step, bool takeInterrupts,
                                       std::optional<Position> target, bool stepOver) {
  auto now = std::chrono::steady_clock::now();
  if (!debugSince_) debugSince_ = now;
  // Host time between runs is the debugger's: told apart from the emulation's.
  struct Wall {
    CortexM4& cpu;
    ~Wall() {
      cpu.debugWall_ =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - *cpu.debugSince_)
              .count();
    }
  } wall{*this};
  debugHalt_ = {};
  debugAsked_ = false;  // an ask that came as the last run stopped is for that run
  debugging_ = true;
  struct Off {
    bool& flag;
    ~Off() { flag = false; }
  } off{debugging_};
  uint32_t pc = engine_.reg(Reg::Pc) & ~1u;
  if (pc != haltAddr_) haltReported_ = false;
  if (step) {
    if (exceptions_.pendingFault() || (takeInterrupts && exceptions_.interruptDue())) {
      int fault = exceptions_.pendingFault();
      uint64_t entered = exceptions_.entered();
      exceptions_.takeWaiting();
      if (exceptions_.entered() != entered) lastEntryAt_ = instructions();
      if (fault) debugHalt_ = {DebugHalt::Fault, fault};
    } else {
      stepOne();
    }
    if (debugHalt_.kind != DebugHalt::Fault) debugHalt_ = {DebugHalt::Stepped};
    return debugHalt_;
  }
  // At an exit (the one the last run stopped at) its instruction runs first; a replay does
  // what the recorded run did.
  const std::vector<uint32_t>& exits = engine_.exits();
  if (target) {
    if (position() >= *target) return debugHalt_ = {DebugHalt::Reached};
    steppedOver_ = stepOver;
  } else {
    steppedOver_ = pc != haltAddr_ && std::find(exits.begin(), exits.end(), pc) != exits.end() &&
                   !exceptions_.pendingFault() && !exceptions_.interruptDue();
  }
  if (steppedOver_) {
    stepOne();
    if (debugHalt_.kind == DebugHalt::Exit) debugHalt_ = {};
  }
  if (target && position() >= *target && debugHalt_.kind == DebugHalt::None)
    return debugHalt_ = {DebugHalt::Reached};
  target_ = target;
  struct Untarget {
    std::optional<Position>& t;
    ~Untarget() { t.reset(); }
  } untarget{target_};
  auto start = std::chrono::steady_clock::now();
  try {
    if (target_ && sleeping_) sleep();  // a state taken asleep
    execute();
  } catch (...) {
    cycles_.sync();
    hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    throw;
  }
  hostSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return debugHalt_;
}

void CortexM4::stepOne() {
  uint32_t pc = engine_.reg(Reg::Pc) & ~1u;
  // The library stops before an exit address: the one at the pc is left out for the step.
  bool atExit =
      std::find(engine_.exits().begin(), engine_.exits().end(), pc) != engine_.exits().end();
  std::vector<uint32_t> exits = engine_.exits();
  if (atExit) {
    std::vector<uint32_t> without;
    for (uint32_t a : exits)
      if (a != pc) without.push_back(a);
    engine_.setExits(without);
    engine_.dropTranslations(pc, pc + 4);
  }
  regrant();
  uint64_t before = cycles_.instructions();
  holdInterrupts_ = true;  // a step stays in its context: the interrupt waits for the next run
  // One instruction is one pass at most: an idle loop is not advanced under it.
  bool advancing = cycles_.advancesIdleLoops();
  cycles_.advanceIdleLoops(false);
  bool landed = false;
  Engine::Stop stop = runCounted(1, landed);
  // A WFI stepped is stepped over: the core does not sleep under a step.
  if (stop.kind == Engine::Stop::Sleep) stop.kind = Engine::Stop::Asked;
  cycles_.advanceIdleLoops(advancing);
  holdInterrupts_ = false;
  // The block hook counted the whole block the instruction starts.
  uint64_t ran = cycles_.instructions() - before;
  if (ran > 1) cycles_.unrun(uint32_t(ran - 1));
  if (atExit) {
    engine_.setExits(exits);
    engine_.dropTranslations(pc, pc + 4);
  }
  if (stop.kind == Engine::Stop::Exit && stop.pc == pc) stop.kind = Engine::Stop::Asked;
  afterStop(stop);
}

// The library is never stopped from another thread: such a stop races with the stops and
// restarts our own hooks ask for (seen as a corrupted run after many interrupts). The next
// block's hook stops it instead, on the emulation's thread.
void CortexM4::requestDebugStop() {
  debugAsked_ = true;
  cycles_.poke();
}

void CortexM4::stopSoon() {
  if (!debugging_ || debugHalt_.kind != DebugHalt::None) return;
  debugHalt_ = {DebugHalt::Asked};
  // Not stopped from inside the access: the run stops cleanly before the next block.
  if (running()) cycles_.lookAtNextBlock();
}

void CortexM4::setExits(const std::vector<uint32_t>& addrs) {
  std::vector<uint32_t> exits;
  if (haltAddr_) exits.push_back(haltAddr_);
  for (uint32_t a : addrs)
    if (a != haltAddr_) exits.push_back(a);
  engine_.setExits(exits);
  forgetDecoded();  // a block it ran may hold a new exit
}

void CortexM4::flashChanged() {
  engine_.dropAllCode();
  cycles_.forgetBlocks();
  forgetDecoded();
}

void CortexM4::codeChanged(uint32_t lo, uint32_t hi) {
  engine_.dropTranslations(lo, hi);
  cycles_.forgetBlocks();
  forgetDecoded();
}

// --- saved states

void CortexM4::cleanPointAfter(uint64_t n, std::function<void()> fn) {
  cleanAt_ = fn ? instructions() + std::max<uint64_t>(n, 1) : 0;
  cleanAtFn_ = std::move(fn);
}

void CortexM4::atCleanPoint(std::function<void()> fn) {
  atClean_ = std::move(fn);
  if (running()) cycles_.lookAtNextBlock();
}

void CortexM4::cleanPoint() {
  std::function<void()> fn = std::move(atClean_);
  atClean_ = nullptr;
  fn();
}

namespace {

// Flash as the image programs it: erased, then each chunk that lands there.
std::vector<uint8_t> imageFlash(const ElfImage& image) {
  std::vector<uint8_t> flash(kFlashArea.size, 0xFF);
  for (const auto& c : image.chunks)
    if (kFlashArea.holds(c.addr, uint32_t(c.bytes.size())))
      std::memcpy(flash.data() + (c.addr - kFlashArea.base), c.bytes.data(), c.bytes.size());
  return flash;
}

constexpr uint32_t kFlashPage = 2048;  // the unit a state keeps of flash the image does not hold

}  // namespace

void CortexM4::state(StateArchive& a) {
  if (halted_)
    throw StateError("the firmware has halted; a state is taken while it runs or sleeps");
  // Registers, in the debugger's order.
  std::array<uint32_t, debug::kCoreRegs> regs{};
  if (!a.isLoading())
    for (int i = 0; i < debug::kCoreRegs; ++i) regs[i] = engine_.reg(Reg(i));
  a(regs);
  // Memories: CCM and SRAM whole; flash as pages that differ from the image.
  for (const MemoryArea* m : {&kCcmArea, &kSramArea}) a.bytes(engine_.area(*m), m->size);
  // Flash as the image programs it, worked out once (a debugger's history saves often).
  if (programmed_.empty()) programmed_ = imageFlash(image_);
  const std::vector<uint8_t>& programmed = programmed_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;
  uint8_t* flash = engine_.area(kFlashArea);
  if (!a.isLoading())
    for (uint32_t at = 0; at < kFlashArea.size; at += kFlashPage)
      if (std::memcmp(flash + at, programmed.data() + at, kFlashPage) != 0)
        pages.push_back({at, std::vector<uint8_t>(flash + at, flash + at + kFlashPage)});
  a(pages);
  int pendingFault = exceptions_.pendingFault();
  uint64_t instructions = cycles_.instructions(), advanced = cycles_.advanced(),
           repeated = cycles_.repeated();
  a(pendingFault, instructions, advanced, repeated, sleeping_, haltReported_);
  if (!a.isLoading()) return;

  for (const auto& [at, bytes] : pages)
    if (at % kFlashPage || at >= kFlashArea.size || bytes.size() != kFlashPage)
      throw StateError("a flash page out of place");
  // Flash as it was (a debugger's replay loads state after state into the core that ran on:
  // code translated from the same flash stays good).
  std::vector<uint8_t> before(flash, flash + kFlashArea.size);
  std::memcpy(flash, programmed.data(), programmed.size());
  for (const auto& [at, bytes] : pages) std::memcpy(flash + at, bytes.data(), bytes.size());
  bool flashSame = std::memcmp(before.data(), flash, kFlashArea.size) == 0;
  exceptions_.pend(pendingFault);
  cycles_.restoreCounts(instructions, advanced, repeated);
  // The banked stack pointers follow the mode and SPSEL: the mode and CONTROL first, then
  // each pointer into its bank (the read-back below checks the library took them so).
  engine_.setReg(Reg::Xpsr, regs[int(Reg::Xpsr)]);
  engine_.setReg(Reg::Control, regs[int(Reg::Control)]);
  engine_.setReg(Reg::Msp, regs[int(Reg::Msp)]);
  engine_.setReg(Reg::Psp, regs[int(Reg::Psp)]);
  for (int i = 0; i < debug::kCoreRegs; ++i) {
    Reg r = Reg(i);
    if (r == Reg::Sp || r == Reg::Xpsr || r == Reg::Msp || r == Reg::Psp || r == Reg::Control)
      continue;
    // The pc reads without the Thumb bit, and a write without it would leave Thumb state.
    engine_.setReg(r, r == Reg::Pc ? regs[i] | 1 : regs[i]);
  }
  for (int i = 0; i < debug::kCoreRegs; ++i)
    if (engine_.reg(Reg(i)) != regs[i])
      throw StateError("the core's register " + std::string(regName(Reg(i))) + " reads " +
                       hex(engine_.reg(Reg(i))) + " after loading " + hex(regs[i]));
  lastStore_ = {};
  interrupted_ = -1;
  atClean_ = nullptr;
  target_.reset();
  // What was translated or found in the code before is of another time: in RAM always, in
  // flash where it changed.
  if (flashSame) {
    for (const MemoryArea* m : kMemoryAreas)
      if (m->fetch && m != &kFlashArea) engine_.dropTranslations(m->base, m->base + m->size);
    cycles_.forgetBlocks();
  } else {
    flashChanged();
  }
}

// --- the report

std::string emulationReport(const CortexM4& cpu) {
  char text[256];
  double s = cpu.hostSeconds();
  std::snprintf(
      text, sizeof text,
      "board: emulated %llu instructions in %.2f s of host time (%.1f million a second)\n",
      static_cast<unsigned long long>(cpu.instructions()), s,
      s > 0 ? double(cpu.instructions()) / s / 1e6 : 0.0);
  std::string report = text;
  if (uint64_t n = cpu.advanced()) {
    std::snprintf(text, sizeof text, "board: %llu of them (%.1f %%) advanced in idle loops\n",
                  static_cast<unsigned long long>(n),
                  100.0 * double(n) / double(cpu.instructions()));
    report += text;
  }
  if (double halted = cpu.haltedSeconds(); halted > 0) {
    std::snprintf(text, sizeof text, "board: %.2f s of host time halted under the debugger\n",
                  halted);
    report += text;
  }
  if (auto stack = cpu.stackUse()) {
    std::snprintf(text, sizeof text,
                  "board: stack high-water mark %u of %u bytes (%u never used)\n", stack->used,
                  stack->size, stack->size - stack->used);
    report += text;
  }
  return report;
}

}  // namespace sim::cpu
