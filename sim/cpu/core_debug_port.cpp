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
  // Only the blocks a breakpoint's instruction stands in are translated afresh.
  for (uint32_t a : breakpoints_) {
    e.uncover(a, a + 2);
    e.dropTranslations(a, a + 4);
  }
  breakpoints_ = addrs;
  for (uint32_t a : breakpoints_) {
    e.cover(a, a + 2);
    e.dropTranslations(a, a + 4);
  }
  cpu_->setExits(breakpoints_);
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
void CoreDebugPort::setReg(debug::CoreReg r, uint32_t v) { cpu_->engine().setReg(r, v); }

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
  uint8_t* p = flashBytes(addr, length);
  if (p) std::memset(p, 0xFF, length);
  return p;
}

bool CoreDebugPort::flashWrite(uint32_t addr, const uint8_t* bytes, uint32_t length) {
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
  applyPoints();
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
  // While the core runs, a watcher asks it to stop whenever the debugger sent something; what
  // came is then read here, on the board's own thread.
  Watching watching(*cpu_, interrupted ? hooks_.clientWaiting : std::function<bool()>{});
  try {
    for (;;) {
      hit_.reset();
      CortexM4::DebugHalt h = step ? cpu_->debugStep(takeInterrupts) : cpu_->debugRun();
      if (h.kind == CortexM4::DebugHalt::Asked && !hit_ && interrupted && !(*interrupted)())
        continue;
      StopReason r = translate(h);
      if (hooks_.halted) hooks_.halted();
      return r;
    }
  } catch (const Stopped& end) {
    ending_ = end;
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
  if (refused.empty()) cpu_->resetCore();
  return refused;
}

std::string CoreDebugPort::timeReport() {
  char text[96];
  std::snprintf(text, sizeof text, "board time %.6f ms, %llu instructions run",
                toMillis(board_->now()), static_cast<unsigned long long>(cpu_->instructions()));
  return text;
}

void CoreDebugPort::detach() {
  detached_ = true;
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
  board_->scs().setDebuggerAttached(true);
}

}  // namespace sim::cpu
