#include "sim/cpu/core_debug_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim::cpu {

using debug::PointKind;
using debug::StopReason;

CoreDebugPort::~CoreDebugPort() {
  if (board_) board_->scs().setDebuggerAttached(false);
}

void CoreDebugPort::attach(Board& board, CortexM4& cpu) {
  board_ = &board;
  cpu_ = &cpu;
  // The new core has none of the old one's exits and hooks.
  breakpoints_.clear();
  watches_.clear();
  watchHooks_.clear();
  board.scs().setDebuggerAttached(!detached_);
  cpu.landings(keeping() && !detached_);
  applyPoints();
}

void CoreDebugPort::applyPoints() {
  std::vector<uint32_t> breaks;
  std::vector<Watch> watches;
  for (const Point& p : points_) {
    if (p.kind == PointKind::Software || p.kind == PointKind::Hardware)
      breaks.push_back(p.addr & ~1u);
    else
      watches.push_back({p.addr,
                         uint32_t(std::min<uint64_t>(uint64_t(p.addr) + p.length, 0xFFFFFFFF)),
                         p.kind != PointKind::Write, p.kind != PointKind::Read});
  }
  setBreakpoints(breaks);
  setWatchpoints(watches);
}

void CoreDebugPort::setBreakpoints(const std::vector<uint32_t>& addrs) {
  Engine& e = cpu_->engine();
  for (uint32_t a : breakpoints_) {
    e.uncover(a, a + 2);
    dropAround(a);
  }
  breakpoints_ = addrs;
  for (uint32_t a : breakpoints_) {
    e.cover(a, a + 2);
    dropAround(a);
  }
  cpu_->setExits(breakpoints_);
}

// The blocks an exit at `a` ends or stands in are translated afresh, whether it comes or goes:
// a block it ended would otherwise stay cut there, and the runs after would be another run's
// blocks (a replay makes the recorded run's blocks again). A block reaches back a page at most.
void CoreDebugPort::dropAround(uint32_t a) {
  uint32_t base = a;
  if (a >= kBootAlias && a < kBootAlias + kFlashArea.size)
    base = kBootAlias;
  else if (const MemoryArea* m = areaHolding(a))
    base = m->base;
  cpu_->engine().dropTranslations(std::max(base, a >= 1024 ? a - 1024 : 0), a + 4);
}

void CoreDebugPort::setWatchpoints(const std::vector<Watch>& watches) {
  Engine& e = cpu_->engine();
  for (uint64_t h : watchHooks_) e.unhook(h);
  watchHooks_.clear();
  for (const Watch& w : watches_) e.uncover(w.lo, w.hi);
  watches_ = watches;
  cpu_->watch(watches_.empty() ? nullptr : this);
  auto hook = [](void* user, uint32_t addr, unsigned size, bool write) {
    static_cast<CoreDebugPort*>(user)->access(addr, size, write, nullptr);
  };
  for (const Watch& w : watches_) {
    e.cover(w.lo, w.hi);
    // The core's memories through the engine's hooks; devices and DMA through the watcher.
    // The library matches an access by its first byte: one that starts up to 7 bytes below
    // reaches in too (access() keeps only those that do).
    for (const MemoryArea* a : kMemoryAreas) {
      uint64_t lo = std::max<uint64_t>(w.lo >= 7 ? w.lo - 7 : 0, a->base),
               hi = std::min<uint64_t>(w.hi, uint64_t(a->base) + a->size);
      if (lo < hi) watchHooks_.push_back(e.hookAccesses(uint32_t(lo), uint32_t(hi), hook, this));
    }
  }
}

void CoreDebugPort::access(uint32_t addr, unsigned size, bool write, const MemoryMaster* by) {
  if (replaying_) {
    if (!noting_) return;
    for (const Watch& w : watches_) {
      if (addr >= w.hi || uint64_t(addr) + size <= w.lo || !(write ? w.writes : w.reads)) continue;
      Passed p;
      p.byDma = by != nullptr;
      p.at = p.byDma ? cpu_->position() : cpu_->positionAt(reg(debug::CoreReg::Pc) & ~1u);
      hit_ = Hit{std::max(addr, w.lo), write, {}};
      if (by) {
        hit_->by = by->name ? by->name : "DMA";
        if (by->name && by->stream >= 0) hit_->by += " stream " + std::to_string(by->stream);
      }
      p.stop = translate({});
      hit_.reset();
      passed_.push_back(std::move(p));
      return;
    }
    return;
  }
  if (hit_) return;  // the first access of a run is the one reported
  for (const Watch& w : watches_) {
    if (addr >= w.hi || uint64_t(addr) + size <= w.lo || !(write ? w.writes : w.reads)) continue;
    Hit h{std::max(addr, w.lo), write, {}};
    if (by) {
      h.by = by->name ? by->name : "DMA";
      if (by->name && by->stream >= 0) h.by += " stream " + std::to_string(by->stream);
    }
    hit_ = std::move(h);
    cpu_->stopSoon();
    return;
  }
}

uint32_t CoreDebugPort::reg(debug::CoreReg r) { return cpu_->engine().reg(r); }
void CoreDebugPort::setReg(debug::CoreReg r, uint32_t v) {
  changed();
  cpu_->engine().setReg(r, v);
}

bool CoreDebugPort::readMemory(uint32_t addr, uint8_t* bytes, uint32_t length) {
  if (areaHolding(addr, length) || uint64_t(addr) + length <= kFlashArea.size)
    return cpu_->engine().read(addr, bytes, length);
  // Devices: peeked in the widest aligned accesses that fit, so a register reads whole.
  for (uint32_t done = 0; done < length;) {
    uint32_t a = addr + done, left = length - done;
    unsigned size = Board::widestAccess(a, left);
    std::optional<uint32_t> v;
    if (areaHolding(a))
      v = 0, cpu_->engine().read(a, &*v, size);
    else
      v = board_->peek(a, size);
    if (!v) return false;
    for (unsigned i = 0; i < size; ++i) bytes[done + i] = uint8_t(*v >> (8 * i));
    done += size;
  }
  return true;
}

uint8_t* CoreDebugPort::flashBytes(uint32_t addr, uint32_t length) {
  if (uint64_t(addr) + length <= kFlashArea.size) addr += kFlashArea.base;  // the boot alias
  return kFlashArea.holds(addr, length) ? cpu_->engine().area(kFlashArea) + (addr - kFlashArea.base)
                                        : nullptr;
}

bool CoreDebugPort::writeMemory(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  changed();
  // Flash (and its boot alias) changes only as the flash loader programs it, as on the chip.
  if (uint64_t(addr) + length > kBootAlias && addr < kBootAlias + kFlashArea.size) return false;
  if (uint64_t(addr) + length > kFlashArea.base && addr < kFlashArea.base + kFlashArea.size)
    return false;
  const MemoryArea* a = areaHolding(addr, length);
  if (a) {
    if (!cpu_->engine().write(addr, bytes, length)) return false;
    // RAM the core has fetched from may hold code: what was made of it is made afresh.
    if (a->fetch) cpu_->codeChanged(addr, addr + length);
    return true;
  }
  // Devices: bus writes as the core's own stores would make them.
  return board_->debugWriteBytes(addr, bytes, length);
}

bool CoreDebugPort::flashErase(uint32_t addr, uint32_t length) {
  changed();
  uint8_t* p = flashBytes(addr, length);
  if (p) std::memset(p, 0xFF, length);
  return p;
}

bool CoreDebugPort::flashWrite(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  changed();
  uint8_t* p = flashBytes(addr, length);
  if (p) std::memcpy(p, bytes, length);
  return p;
}

void CoreDebugPort::flashDone() {
  cpu_->flashChanged();
  // Other code than the image's: its names, halt seam and stack would be wrong ones.
  if (!cpu_->symbols()->chunks.empty() && !cpu_->flashHolds(*cpu_->symbols())) {
    cpu_->useSymbols(std::make_shared<const ElfImage>());
    std::fprintf(stderr,
                 "board: flash no longer holds the image's code: its symbols are dropped "
                 "(monitor image FILE.elf takes those of the ELF loaded)\n");
  }
}

std::string CoreDebugPort::useImage(const std::string& path) {
  ElfImage image;
  try {
    image = loadElf(path);
  } catch (const ElfError& e) {
    return e.what();
  }
  if (!cpu_->flashHolds(image)) return path + ": not what flash holds (load it first)";
  cpu_->useSymbols(std::make_shared<const ElfImage>(std::move(image)));
  return "places named by " + path + "'s symbols";
}

StopReason CoreDebugPort::translate(const CortexM4::DebugHalt& h) {
  StopReason r;
  if (hit_) {
    // A watched access, in a run or a step.
    r.kind = StopReason::Watchpoint;
    r.addr = hit_->addr;
    r.point = hit_->write ? PointKind::Write : PointKind::Read;
    for (const Point& p : points_)
      if (p.kind >= PointKind::Write && hit_->addr >= p.addr && hit_->addr - p.addr < p.length &&
          (p.kind == PointKind::Access || (p.kind == PointKind::Write) == hit_->write)) {
        r.point = p.kind;
        break;
      }
    if (!hit_->by.empty()) {
      char text[96];
      std::snprintf(text, sizeof text, "%s %s 0x%08X", hit_->by.c_str(),
                    hit_->write ? "wrote" : "read", hit_->addr);
      r.note = text;
    }
    if (h.kind != CortexM4::DebugHalt::Fault) return r;
  }
  switch (h.kind) {
    case CortexM4::DebugHalt::None:
    case CortexM4::DebugHalt::Stepped:
    case CortexM4::DebugHalt::Reached:
      r.kind = StopReason::Step;
      break;
    case CortexM4::DebugHalt::Exit: {
      r.kind = StopReason::Breakpoint;
      uint32_t pc = reg(debug::CoreReg::Pc) & ~1u;
      bool soft = std::any_of(points_.begin(), points_.end(), [&](const Point& p) {
        return p.kind == PointKind::Software && (p.addr & ~1u) == pc;
      });
      r.point = soft ? PointKind::Software : PointKind::Hardware;
      break;
    }
    case CortexM4::DebugHalt::Asked:
      r.kind = StopReason::Interrupted;
      break;
    case CortexM4::DebugHalt::Fault:
      r.kind = StopReason::Fault;
      r.exception = h.exception;
      break;
    case CortexM4::DebugHalt::HaltSeam: {
      r.kind = StopReason::Halted;
      Stopped halt(cpu_->haltReason(), board_->scs().activeException(), board_->now(), "");
      r.note = "board: " + hooks_.describe(halt) + " (the run ends at the next continue)";
      break;
    }
  }
  return r;
}

// A thread that asks the core to stop whenever `waiting` says so, for as long as it stands.
class CoreDebugPort::Watching {
 public:
  Watching(CortexM4& cpu, std::function<bool()> waiting) {
    if (waiting)
      thread_ = std::thread([this, &cpu, waiting = std::move(waiting)] {
        while (!done_) {
          if (waiting()) cpu.requestDebugStop();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  }
  ~Watching() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

StopReason CoreDebugPort::run(bool step, bool takeInterrupts,
                              const std::function<bool()>* interrupted) {
  if (hooks_.beforeRun) hooks_.beforeRun();
  if (inPast()) {
    // Forwards through what was run already: the same runs again, as far as the head.
    StopReason r = forward(step);
    if (r.kind != StopReason::Step || step || cpu_->position() < history_.head()) return r;
  }
  // While the core runs, a watcher asks it to stop whenever the debugger sent something; what
  // came is then read here, on the board's own thread.
  Watching watching(*cpu_, interrupted ? hooks_.clientWaiting : std::function<bool()>{});
  try {
    for (;;) {
      hit_.reset();
      beginLive(!step            ? History::Run::Continue
                : takeInterrupts ? History::Run::StepTakingInterrupts
                                 : History::Run::Step);
      CortexM4::DebugHalt h = step ? cpu_->debugStep(takeInterrupts) : cpu_->debugRun();
      endLive(h);
      if (h.kind == CortexM4::DebugHalt::Asked && !hit_ && interrupted && !(*interrupted)())
        continue;
      StopReason r = translate(h);
      if (hooks_.halted) hooks_.halted();
      return r;
    }
  } catch (const Stopped& end) {
    ending_ = end;
    history_.clear();
    StopReason r;
    r.kind = StopReason::Exited;
    r.status = hooks_.exitStatus(end);
    if (end.kind == StopKind::Signalled) r.signal = end.exception;
    return r;
  }
}

StopReason CoreDebugPort::step(bool takeInterrupts) { return run(true, takeInterrupts, nullptr); }

StopReason CoreDebugPort::resume(const std::function<bool()>& interrupted) {
  return run(false, false, &interrupted);
}

bool CoreDebugPort::insertPoint(PointKind kind, uint32_t addr, uint32_t length) {
  Point p{kind, addr, length};
  if (std::find(points_.begin(), points_.end(), p) == points_.end()) points_.push_back(p);
  applyPoints();
  return true;
}

bool CoreDebugPort::removePoint(PointKind kind, uint32_t addr, uint32_t length) {
  auto it = std::find(points_.begin(), points_.end(), Point{kind, addr, length});
  if (it == points_.end()) return false;
  points_.erase(it);
  applyPoints();
  return true;
}

std::string CoreDebugPort::reset() {
  std::string refused = hooks_.reset();
  if (refused.empty()) {
    cpu_->resetCore();
    history_.clear();  // a new board: nothing of the old one's runs to go back to
    needState_ = false;
  }
  return refused;
}

std::string CoreDebugPort::timeReport() {
  char text[96];
  std::snprintf(text, sizeof text, "board time %.6f ms, %llu instructions run",
                toMillis(board_->now()), static_cast<unsigned long long>(cpu_->instructions()));
  std::string report = text;
  if (keeping() && !history_.empty()) {
    std::snprintf(text, sizeof text, "; %zu states kept to go back through (%.1f MB), from %llu",
                  history_.states(), double(history_.bytes()) / (1 << 20),
                  static_cast<unsigned long long>(history_.oldest().instructions));
    report += text;
  }
  return report;
}

void CoreDebugPort::detach() {
  detached_ = true;
  history_.clear();
  cpu_->landings(false);
  points_.clear();
  applyPoints();
  board_->scs().setDebuggerAttached(false);
  if (hooks_.detached && !killed_) hooks_.detached();
}

void CoreDebugPort::kill() {
  killed_ = true;
  detach();
}

void CoreDebugPort::runToEnd() { runUntil({}); }

bool CoreDebugPort::runUntil(const std::function<bool()>& attaching) {
  if (ending_ || killed_) return false;
  if (hooks_.beforeRun) hooks_.beforeRun();
  Watching watching(*cpu_, attaching);
  try {
    for (;;) {
      // A halt seam is shown once, then gone through.
      CortexM4::DebugHalt h = cpu_->debugRun();
      if (h.kind == CortexM4::DebugHalt::Asked && attaching && attaching()) return true;
    }
  } catch (const Stopped& end) {
    ending_ = end;
  }
  return false;
}

void CoreDebugPort::reattach() {
  detached_ = false;
  cpu_->landings(keeping());
  board_->scs().setDebuggerAttached(true);
}

}  // namespace sim::cpu

namespace sim::cpu {

// --- the history

void CoreDebugPort::keepState(bool atStart) {
  History::State s;
  s.at = cpu_->position();
  s.marks = cpu_->marks();
  s.atStart = atStart;
  s.run = atStart ? history_.nextRun() : history_.nextRun() - 1;
  try {
    s.bytes = board_->state().save();
  } catch (const StateError& e) {
    // A model that cannot be saved here: no going back from now on, the run goes on.
    historyBroken_ = true;
    history_.clear();
    std::fprintf(stderr, "board: reverse execution is off: %s\n", e.what());
    return;
  }
  history_.keep(std::move(s));
}

// States along a continue, every so much board time, each at the first clean point after it.
// States along a continue, every so much board time (as instructions at the clock then).
void CoreDebugPort::armKeeping() {
  uint64_t due = history_.keptAt() + keep_.every / board_->femtosPerCycle(),
           now = cpu_->instructions();
  cpu_->cleanPointAfter(due > now ? due - now : 1, [this] {
    keepState(false);
    if (keeping()) armKeeping();
  });
}

void CoreDebugPort::beginLive(History::Run::Kind kind) {
  if (!keeping()) return;
  if (history_.empty() || needState_) {
    needState_ = false;
    history_.truncate(cpu_->position());
    keepState(true);
    if (!keeping()) return;
  }
  liveRun_ = history_.nextRun();
  history_.begin({kind, cpu_->position()});
  if (kind == History::Run::Continue) armKeeping();
}

void CoreDebugPort::endLive(const CortexM4::DebugHalt& h) {
  cpu_->cleanPointAfter(0, nullptr);
  if (!keeping() || history_.empty()) return;
  history_.stepOver(liveRun_, cpu_->steppedOver());
  // An exit ended the run's last block there: the replay has it too.
  if (h.kind == CortexM4::DebugHalt::Exit)
    history_.endsAtExit(history_.nextRun() - 1, reg(debug::CoreReg::Pc) & ~1u);
  history_.end(cpu_->position());
}

void CoreDebugPort::changed() {
  if (!keeping() || history_.empty() || replaying_) return;
  // From here on the board is not what the runs after made of it.
  history_.truncate(cpu_->position());
  needState_ = true;
}

void CoreDebugPort::leaveHead() {
  if (cpu_->position() != history_.head() || needState_) return;
  size_t last = history_.latestAtOrBefore(history_.head());
  if (history_.state(last).at == history_.head() && history_.state(last).atStart) return;
  keepState(true);
}

void CoreDebugPort::hookBreakpoints(bool on) {
  Engine& e = cpu_->engine();
  for (uint64_t h : codeHooks_) e.unhook(h);
  codeHooks_.clear();
  if (!on) return;
  auto hook = [](void* user, uint32_t addr) {
    static_cast<CoreDebugPort*>(user)->passedCode(addr);
  };
  for (uint32_t a : breakpoints_) codeHooks_.push_back(e.hookCode(a, a + 2, hook, this));
}

void CoreDebugPort::passedCode(uint32_t addr) {
  if (!noting_) return;
  Passed p;
  p.at = cpu_->positionAt(addr);
  // The same instruction seen again as a run resumes before it: noted once. A replay's
  // positions only grow, so the latest breakpoint passed is the one to compare with (a loop
  // with a breakpoint passes it thousands of times between two states).
  for (auto q = passed_.rbegin(); q != passed_.rend(); ++q)
    if (q->stop.kind == StopReason::Breakpoint) {
      if (q->at == p.at) return;
      break;
    }
  p.stop.kind = StopReason::Breakpoint;
  bool soft = std::any_of(points_.begin(), points_.end(), [&](const Point& pt) {
    return pt.kind == PointKind::Software && (pt.addr & ~1u) == addr;
  });
  p.stop.point = soft ? PointKind::Software : PointKind::Hardware;
  passed_.push_back(std::move(p));
}

void CoreDebugPort::replay(Position target, std::optional<size_t> from, bool noting) {
  size_t index = from ? *from : history_.latestAtOrBefore(target);
  const History::State& s = history_.state(index);
  replaying_ = true;
  noting_ = noting;
  // No exits but the halt seam's: the recorded runs' blocks ended where no breakpoint was;
  // breakpoints are seen by hooks that leave the blocks as they are.
  std::vector<uint32_t> exits = breakpoints_;
  setBreakpoints({});
  breakpoints_ = exits;  // seen by the hooks
  hookBreakpoints(noting);
  breakpoints_.clear();
  // What the outputs and the lines' recorder had of this stretch they have already.
  if (hooks_.replaying) hooks_.replaying(true);
  std::vector<std::pair<Probe*, ProbeListener*>> listeners;
  for (Probe* p = board_->firstProbe(); p; p = p->next())
    if (p->listener()) {
      listeners.push_back({p, p->listener()});
      p->listen(nullptr);
    }
  ExecutionObserver* observer = cpu_->observer();  // coverage counts the run once
  cpu_->observe(nullptr);
  struct Done {
    CoreDebugPort& port;
    std::vector<uint32_t> exits;
    std::vector<std::pair<Probe*, ProbeListener*>> listeners;
    ExecutionObserver* observer;
    ~Done() {
      port.cpu_->observe(observer);
      port.hookBreakpoints(false);
      port.setBreakpoints(exits);
      port.replaying_ = port.noting_ = false;
      for (auto [probe, listener] : listeners) probe->listen(listener);
      if (port.hooks_.replaying) port.hooks_.replaying(false);
    }
  } done{*this, exits, listeners, observer};
  board_->state().load(s.bytes);
  cpu_->setMarks(s.marks);
  size_t k = s.run;
  bool fromLoopTop = !s.atStart;
  while (cpu_->position() < target && k < history_.nextRun()) {
    const History::Run& r = history_.run(k);
    Position end = std::min(history_.runEnd(k), target);
    if (r.exitAt) {
      dropAround(r.exitAt);
      cpu_->setExits({r.exitAt});
    }
    if (r.kind != History::Run::Continue && !fromLoopTop) {
      if (cpu_->position() < end) cpu_->debugStep(r.kind == History::Run::StepTakingInterrupts);
    } else {
      bool stepOver = r.stepOver && !fromLoopTop;
      for (Position before = cpu_->position(); cpu_->position() < end;) {
        CortexM4::DebugHalt h = cpu_->debugRunTo(end, stepOver);
        stepOver = false;
        if (h.kind == CortexM4::DebugHalt::Reached) break;
        if (cpu_->position() == before && h.kind != CortexM4::DebugHalt::Asked) break;
        before = cpu_->position();
      }
    }
    if (r.exitAt) {
      dropAround(r.exitAt);
      cpu_->setExits({});
    }
    fromLoopTop = false;
    if (cpu_->position() < history_.runEnd(k)) break;
    ++k;
  }
}

StopReason CoreDebugPort::landed(bool historyStart) {
  StopReason r;
  r.historyStart = historyStart || cpu_->position() <= history_.oldest();
  return r;
}

std::optional<StopReason> CoreDebugPort::reverseStep() {
  if (!keeping()) return std::nullopt;
  if (history_.empty() || cpu_->position() <= history_.oldest()) return landed(true);
  leaveHead();
  Position c = cpu_->position();
  CortexM4::Marks m = cpu_->marks();
  // Out of an exception entered at this count, else the instruction before.
  Position back = m.lastEntryAt == c.instructions && c.entries > 0
                      ? Position{c.instructions, c.entries - 1}
                      : Position{c.instructions - 1, c.entries};
  try {
    // A landing can come out one instruction late (after a conditional instruction an IT
    // block skipped, which the landing hook never sees): then go back one more.
    for (;;) {
      replay(std::max(back, history_.oldest()));
      if (cpu_->position() < c || back <= history_.oldest() || back.instructions == 0) break;
      --back.instructions;
    }
  } catch (const Stopped& end) {
    ending_ = end;
    throw;
  }
  return landed(false);
}

std::optional<StopReason> CoreDebugPort::reverseResume(const std::function<bool()>&) {
  if (!keeping()) return std::nullopt;
  if (history_.empty() || cpu_->position() <= history_.oldest()) return landed(true);
  leaveHead();
  Position c = cpu_->position();
  // Back state by state: each replayed to where the next begins, the last breakpoint or
  // watchpoint it went through before where the core stood is where it stops.
  Position upto = c;
  for (size_t i = history_.latestAtOrBefore(c) + 1; i-- > 0;) {
    if (history_.state(i).at >= upto) continue;
    passed_.clear();
    replay(upto, i, true);
    std::optional<Passed> last;
    for (const Passed& p : passed_) {
      Position at = p.at;
      if (p.byDma && at.instructions > 0) --at.instructions;  // before the event made it
      if (at < c && (!last || at >= last->at)) {
        last = p;
        last->at = at;
      }
    }
    passed_.clear();
    if (last) {
      replay(last->at);
      StopReason r = last->stop;
      r.historyStart = cpu_->position() <= history_.oldest();
      return r;
    }
    upto = history_.state(i).at;
  }
  replay(history_.oldest(), 0);
  return landed(true);
}

// Forwards where the core went already: a step to the next state, a continue to the first
// breakpoint or watchpoint on the way, else to the head (the caller runs on from there).
StopReason CoreDebugPort::forward(bool step) {
  Position c = cpu_->position();
  if (step) {
    // An exception entered at this count first, else the next instruction.
    replay({c.instructions, c.entries + 1});
    if (cpu_->position() <= c) replay({c.instructions + 1, c.entries});
    return landed(false);
  }
  for (size_t i = history_.latestAtOrBefore(c); i < history_.states(); ++i) {
    Position upto = i + 1 < history_.states() ? history_.state(i + 1).at : history_.head();
    if (upto <= c) continue;
    passed_.clear();
    replay(upto, i, true);
    std::optional<Passed> first;
    for (const Passed& p : passed_) {
      Position at = p.at;
      // A watched access stops after its instruction.
      if (p.stop.kind == StopReason::Watchpoint && !p.byDma) ++at.instructions;
      if (at > c && (!first || at < first->at)) {
        first = p;
        first->at = at;
      }
    }
    passed_.clear();
    if (first) {
      replay(first->at);
      return first->stop;
    }
  }
  replay(history_.head());
  // The head at the halt seam: shown again, as the run that made it showed it.
  if (cpu_->atHaltSeamShown()) return translate({CortexM4::DebugHalt::HaltSeam});
  // The head itself at a breakpoint (where the run that made it stopped).
  uint32_t pc = reg(debug::CoreReg::Pc) & ~1u;
  for (const Point& p : points_)
    if ((p.kind == PointKind::Software || p.kind == PointKind::Hardware) && (p.addr & ~1u) == pc) {
      StopReason r;
      r.kind = StopReason::Breakpoint;
      r.point = p.kind;
      return r;
    }
  return landed(false);
}

}  // namespace sim::cpu
