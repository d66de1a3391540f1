/*
 * Carries out a debugger's requests on a simulated Cortex-M4 and its board: registers, memory,
 * flash, break and watch points, stepping and running. The point list is kept here and handed to
 * the core whole after each change. A run goes through the core's `debugRun`, and each stop it
 * returns is turned into the debugger's own stop reason while the core still stands there. The end
 * of the simulation arrives instead as a thrown `Stopped`, which is kept so that the core is not
 * run to its end a second time. `attach` comes before any other request, since they use the board
 * and core without a test.
 */
#include "sim/cpu/debug_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim::cpu {

using debug::PointKind;
using debug::StopReason;

// A port that was never attached has no board. One that was must be destroyed before its board.
CoreDebugPort::~CoreDebugPort() {
  if (board_) board_->scs().setDebuggerAttached(false);
}

void CoreDebugPort::attach(Board& board, CortexM4& cpu) {
  board_ = &board;
  cpu_ = &cpu;
  // `detached_` is not cleared here: after a detach, a newly attached board is told that no
  // debugger is there.
  board.scs().setDebuggerAttached(!detached_);
  applyPoints();
}

void CoreDebugPort::applyPoints() {
  std::vector<uint32_t> breaks;
  std::vector<CortexM4::Watch> watches;
  for (const Point& p : points_) {
    // Bit 0 of a code address is the Thumb bit, not part of the location. A watch's end is summed
    // in 64 bits and clamped: 0xFFFFFFF0 with length 0x20 ends at 0xFFFFFFFF instead of wrapping
    // to 0x10.
    if (p.kind == PointKind::Software || p.kind == PointKind::Hardware)
      breaks.push_back(p.addr & ~1u);
    else
      watches.push_back({p.addr,
                         uint32_t(std::min<uint64_t>(uint64_t(p.addr) + p.length, 0xFFFFFFFF)),
                         p.kind != PointKind::Write, p.kind != PointKind::Read});
  }
  cpu_->setBreakpoints(breaks);
  cpu_->setWatchpoints(watches);
}

uint32_t CoreDebugPort::reg(debug::CoreReg r) { return cpu_->engine().reg(r); }
void CoreDebugPort::setReg(debug::CoreReg r, uint32_t v) { cpu_->engine().setReg(r, v); }

bool CoreDebugPort::readMemory(uint32_t addr, uint8_t* bytes, uint32_t length) {
  if (areaHolding(addr, length) || uint64_t(addr) + length <= kFlashArea.size)
    return cpu_->engine().read(addr, bytes, length);
  // Devices: peeked in the widest aligned accesses that fit, so a register reads whole.
  for (uint32_t done = 0; done < length;) {
    uint32_t a = addr + done, left = length - done;
    // Seven bytes from 0x40000001 go as 1 at ...01, 2 at ...02 and 4 at ...04.
    unsigned size = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
    std::optional<uint32_t> v;
    // A range may begin in a device and run into memory or the other way round, so each piece is
    // looked up by itself.
    if (areaHolding(a))
      v = 0, cpu_->engine().read(a, &*v, size);
    else
      v = board_->peek(a, size);
    // The pieces read before this one are already in `bytes`.
    if (!v) return false;
    for (unsigned i = 0; i < size; ++i) bytes[done + i] = uint8_t(*v >> (8 * i));
    done += size;
  }
  return true;
}

// A pointer straight into the flash's backing memory, or null unless the whole range lies in
// flash. Writing through it tells the core nothing: `flashChanged` must follow before the core
// runs again.
uint8_t* CoreDebugPort::flashBytes(uint32_t addr, uint32_t length) {
  if (uint64_t(addr) + length <= kFlashArea.size) addr += kFlashArea.base;  // the boot alias
  return kFlashArea.holds(addr, length) ? cpu_->engine().area(kFlashArea) + (addr - kFlashArea.base)
                                        : nullptr;
}

bool CoreDebugPort::writeMemory(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  if (uint8_t* flash = flashBytes(addr, length)) {
    std::memcpy(flash, bytes, length);
    cpu_->flashChanged();
    return true;
  }
  const MemoryArea* a = areaHolding(addr, length);
  if (a) return cpu_->engine().write(addr, bytes, length);
  // Devices: bus writes as the core's own stores would make them.
  try {
    for (uint32_t done = 0; done < length;) {
      uint32_t at = addr + done, left = length - done;
      unsigned size = at % 4 == 0 && left >= 4 ? 4 : at % 2 == 0 && left >= 2 ? 2 : 1;
      // The peek is a probe: where nothing answers, the write is refused before it reaches the
      // bus. Earlier pieces stay written.
      if (!board_->peek(at, size)) return false;
      uint32_t v = 0;
      for (unsigned i = 0; i < size; ++i) v |= uint32_t(bytes[done + i]) << (8 * i);
      board_->debugWrite(at, size, v);
      done += size;
    }
  } catch (const Board::DebugRefused&) {
    return false;  // the device answered with a bus error: the core saw nothing of it
  }
  return true;
}

// Erased flash reads as 0xFF. The core hears of the change in `flashDone`, so a series of erases
// and writes costs one notice.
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

void CoreDebugPort::flashDone() { cpu_->flashChanged(); }

StopReason CoreDebugPort::translate(const CortexM4::DebugStop& s) {
  StopReason r;
  switch (s.kind) {
    case CortexM4::DebugStop::None:
    case CortexM4::DebugStop::Step:
      r.kind = StopReason::Step;
      break;
    case CortexM4::DebugStop::Breakpoint: {
      r.kind = StopReason::Breakpoint;
      uint32_t pc = reg(debug::CoreReg::Pc) & ~1u;
      // The core reports a breakpoint without its kind, so the kind is looked up by pc. Where both
      // kinds share an address, software wins.
      bool soft = std::any_of(points_.begin(), points_.end(), [&](const Point& p) {
        return p.kind == PointKind::Software && (p.addr & ~1u) == pc;
      });
      r.point = soft ? PointKind::Software : PointKind::Hardware;
      break;
    }
    case CortexM4::DebugStop::Watchpoint: {
      r.kind = StopReason::Watchpoint;
      r.addr = s.addr;
      r.point = s.write ? PointKind::Write : PointKind::Read;
      // The first point covering the address in the right direction gives its kind, so a write
      // that hits an access point reports Access; with no match the plain direction stands.
      // Subtracting avoids a wrap: for 4 bytes at 0xFFFFFFFC, address 0xFFFFFFFE gives 2 < 4,
      // while the point's end would come out as 0.
      for (const Point& p : points_)
        if (p.kind >= PointKind::Write && s.addr >= p.addr && s.addr - p.addr < p.length &&
            (p.kind == PointKind::Access || (p.kind == PointKind::Write) == s.write)) {
          r.point = p.kind;
          break;
        }
      if (!s.by.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "%s %s 0x%08X", s.by.c_str(), s.write ? "wrote" : "read",
                      s.addr);
        r.note = text;
      }
      break;
    }
    case CortexM4::DebugStop::Asked:
      r.kind = StopReason::Interrupted;
      break;
    case CortexM4::DebugStop::Fault:
      r.kind = StopReason::Fault;
      r.exception = s.exception;
      break;
    case CortexM4::DebugStop::Halted: {
      r.kind = StopReason::Halted;
      // Built only to be described, not thrown: the low byte of R0 gives the stop kind, and the
      // run can still go on.
      Stopped halt(StopKind(reg(debug::CoreReg::R0) & 0xFF), board_->scs().activeException(),
                   board_->now(), "");
      r.note = "board: " + hooks_.describe(halt) + " (the run ends at the next continue)";
      break;
    }
  }
  return r;
}

StopReason CoreDebugPort::run(bool step, bool takeInterrupts,
                              const std::function<bool()>* interrupted) {
  // While the core runs, a watcher asks it to stop whenever the debugger sent something; what
  // came is then read here, on the board's own thread.
  std::atomic<bool> done = false;
  CortexM4* cpu = cpu_;
  std::thread watcher;
  if (interrupted && hooks_.clientWaiting)
    watcher = std::thread([&done, cpu, this] {
      while (!done) {
        if (hooks_.clientWaiting()) cpu->requestDebugStop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  // Ends the watcher on every way out, exceptions included: it uses `done` by reference, and
  // destroying a thread still joinable terminates the program. Declared after both, so it is
  // destroyed before them.
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, watcher};
  try {
    for (;;) {
      CortexM4::DebugStop s = cpu_->debugRun(step, takeInterrupts);
      // The watcher's request only means that something arrived. If reading it shows no wish to
      // interrupt, the run goes on and the debugger sees no stop.
      if (s.kind == CortexM4::DebugStop::Asked && interrupted && !(*interrupted)()) continue;
      return translate(s);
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
  // The same point inserted twice is kept once, so a single removal takes it away.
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
  // An empty string means the hook agreed. Otherwise its text goes back to the caller and the core
  // is not reset.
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
  // The emptied lists go to the core too, so that no point stops it once the debugger has left.
  points_.clear();
  applyPoints();
  board_->scs().setDebuggerAttached(false);
}

void CoreDebugPort::kill() {
  // Makes `runToEnd` return at once, where a plain detach lets the program run on.
  killed_ = true;
  detach();
}

void CoreDebugPort::runToEnd() {
  if (ending_ || killed_) return;
  try {
    // Left only by the exception: whatever stop `debugRun` returns is passed over and the core
    // runs on.
    for (;;) cpu_->debugRun(false, false);  // a halt seam is shown once, then gone through
  } catch (const Stopped& end) {
    ending_ = end;
  }
}

}  // namespace sim::cpu
