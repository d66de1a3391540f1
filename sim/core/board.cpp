#include "sim/core/board.h"

#include <algorithm>
#include <cstdio>

namespace sim {

Board* Board::current_ = nullptr;

Board::Board() : scs_(*this) {
  // Default per-access costs in CPU cycles; the clock controller model refines the APB ones.
  busCycles_ = {1, 2, 4, 4, 4};
  recomputeCosts();
  bus_.map(Scs::kBase, 0x1000, scs_, BusKind::Core, "SCS");
  bus_.map(Scs::kDwtBase, 0x1000, scs_.dwt(), BusKind::Core, "DWT");
  state_.add("board", kOwnStateVersion, [this](StateArchive& a) { ownState(a); });
  state_.add("scs", 1, [this](StateArchive& a) { scs_.state(a); });
  makeCurrent();
}

void Board::ownState(StateArchive& a) {
  takeHint();
  // Version 1 also held the time per cycle and the costs; they are derived, never taken.
  if (a.isLoading() && a.version() < kOwnStateVersion)
    throw StateError("the board's section is of version " + std::to_string(a.version()) +
                     ", older than this board's " + std::to_string(kOwnStateVersion));
  uint64_t hz = cpuHz_;
  auto buses = busCycles_;
  a(now_, accesses_, lastFault_, hz, buses);
  if (a.isLoading()) {
    if (hz == 0 || hz > kFsPerSecond)
      throw StateError("a CPU clock of " + std::to_string(hz) + " Hz");
    cpuHz_ = hz;
    fsPerCycle_ = fsPerCycle(hz);
    busCycles_ = buses;
    recomputeCosts();
  }
  events_.state(a);
}

Board::~Board() {
  if (current_ == this) {
    sim_hint_budget = 0;
    current_ = nullptr;
  }
}

void Board::makeCurrent() {
  if (current_ == this) return;
  // The budget belongs to the current board: the one giving it up keeps the cycles it saw.
  if (current_) current_->takeHint();
  sim_hint_budget = 0;
  current_ = this;
}

void Board::hintDue() {
  takeHint();
  if (now_ >= events_.nextTime() || scs_.takeable()) service();
  grantHint();
}

void Board::grantHint() {
  // Bounded so that the cycles counted off always convert to femtoseconds without overflow.
  constexpr Femtos kMaxBudget = Femtos(1) << 31;
  takeHint();  // a handler run meanwhile may have been granted one of its own
  if (current_ != this || scs_.takeable()) return;
  Femtos next = events_.nextTime();
  if (next <= now_) return;
  // The first pass that reaches `next` is the one whose cycles use the budget up.
  Femtos cycles = (next - now_ - 1) / fsPerCycle_ + 1;
  granted_ = sim_hint_budget = int64_t(std::min(cycles, kMaxBudget));
}

void Board::recomputeCosts() {
  for (size_t i = 0; i < cost_.size(); ++i) cost_[i] = busCycles_[i] * fsPerCycle_;
}

void Board::setCpuHz(uint64_t hz) {
  takeHint();  // cycles counted at the old rate are worth the old femtoseconds
  cpuHz_ = hz;
  fsPerCycle_ = fsPerCycle(hz);
  recomputeCosts();
  scs_.clockChanged();
}

void Board::setBusCycles(BusKind kind, uint32_t cycles) {
  busCycles_[size_t(kind)] = cycles;
  recomputeCosts();
}

void Board::setTimeLimit(Femtos limit) {
  takeHint();
  if (timeLimit_) events_.cancel(timeLimit_);
  timeLimitAt_ = limit;
  timeLimit_ = events_.scheduleFirst(limit, [this] { timeLimitReached(); });
}

void Board::timeLimitReached() {
  // The limit as it was asked: whole milliseconds and the fraction's digits that are there.
  char text[80];
  int n = std::snprintf(text, sizeof text, "board time limit of %llu.%012llu",
                        static_cast<unsigned long long>(timeLimitAt_ / kFsPerMilli),
                        static_cast<unsigned long long>(timeLimitAt_ % kFsPerMilli));
  while (text[n - 1] == '0') --n;
  if (text[n - 1] == '.') --n;
  std::snprintf(text + n, sizeof text - size_t(n), " ms reached");
  stop(StopKind::TimeLimit, text);
}

uint32_t Board::read(uint32_t addr, unsigned size) {
  takeHint();
  const Region* r = bus_.find(addr);
  if (!r) busFault(addr, size, false);
  now_ += cost_[size_t(r->kind)];
  ++accesses_;
  uint32_t v = r->target->read(addr - r->base, size);
  if (!observers_.empty()) notify(addr, size, false, v);
  afterAccess();
  return v;
}

void Board::write(uint32_t addr, unsigned size, uint32_t value) {
  takeHint();
  const Region* r = bus_.find(addr);
  if (!r) busFault(addr, size, true);
  now_ += cost_[size_t(r->kind)];
  ++accesses_;
  if (!observers_.empty()) notify(addr, size, true, value);
  r->target->write(addr - r->base, size, value);
  afterAccess();
}

uint64_t Board::writeRepeated(uint32_t addr, unsigned size, uint32_t value, uint64_t passes,
                              uint64_t passCycles, uint64_t leadCycles) {
  takeHint();
  const Region* r = bus_.find(addr);
  if (!r || !observers_.empty() || passes == 0) return 0;
  // Pass j ends (the next pass's first block entered) at start + j * pass: each one made ends
  // before the next event, so nothing could have looked at the board in between.
  const Femtos pass = passCycles * fsPerCycle_ + cost_[size_t(r->kind)];
  const Femtos start = now_ + leadCycles * fsPerCycle_;
  const Femtos next = events_.nextTime();
  if (next <= start) return 0;
  uint64_t n = std::min(passes, (next - start - 1) / pass);
  if (n == 0 || !r->target->writeRepeated(addr - r->base, size, value, n)) return 0;
  now_ += n * pass;
  accesses_ += n;
  afterAccess();
  return n;
}

void Board::debugWrite(uint32_t addr, unsigned size, uint32_t value) {
  debugAccess_ = true;
  struct Clear {
    bool& on;
    ~Clear() { on = false; }
  } clear{debugAccess_};
  write(addr, size, value);
}

bool Board::debugWriteBytes(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  try {
    for (uint32_t done = 0; done < length;) {
      uint32_t at = addr + done;
      unsigned size = widestAccess(at, length - done);
      if (!peek(at, size)) return false;
      uint32_t v = 0;
      for (unsigned i = 0; i < size; ++i) v |= uint32_t(bytes[done + i]) << (8 * i);
      debugWrite(at, size, v);
      done += size;
    }
  } catch (const Stopped&) {
    throw;  // the run ended meanwhile (an event the write's time brought)
  } catch (const std::runtime_error&) {
    // The device answered with a bus error (DebugRefused: the core saw nothing of it), or its
    // model cannot take the write at all.
    return false;
  }
  return true;
}

void Board::notify(uint32_t addr, unsigned size, bool write, uint32_t value) {
  Access a{now_, addr, uint8_t(size), write, value};
  for (auto& fn : observers_) fn(a);
}

void Board::service() {
  takeHint();
  if (int signal = endAsked_.load(std::memory_order_relaxed))
    throw Stopped(StopKind::Signalled, signal, now_, "");
  if (servicing_) return;  // events run one at a time; a handler's own accesses don't re-enter
  servicing_ = true;
  try {
    while (events_.runOneDue(now_)) {
    }
  } catch (...) {
    servicing_ = false;
    throw;
  }
  servicing_ = false;
  if (scs_.takeable()) scs_.dispatch();
}

void Board::waitForEvent() {
  takeHint();
  Femtos next = events_.nextTime();
  if (next == EventQueue::kNever) {
    if (!scs_.takeable())
      stop(StopKind::NothingToWaitFor,
           "the firmware waits for an interrupt that nothing will raise");
  } else {
    advanceTo(next);
  }
  service();
}

void Board::haltServing(StopKind kind) {
  takeHint();
  // The time limit's own event would keep the loop alive for nothing: it is watched here.
  if (timeLimit_) events_.cancel(timeLimit_);
  timeLimit_ = 0;
  for (;;) {
    if (now_ >= timeLimitAt_) timeLimitReached();
    if (!scs_.takeable()) {
      Femtos next = events_.nextTime();
      if (next == EventQueue::kNever) stop(kind);
      advanceTo(std::min(next, timeLimitAt_));
    }
    service();
  }
}

void Board::halt(StopKind kind, bool serveInterrupts) {
  if (serveInterrupts) haltServing(kind);
  stop(kind);
}

void Board::stop(StopKind kind, const std::string& detail) {
  takeHint();
  throw Stopped(kind, scs_.activeException(), now_, detail.empty() ? lastFault_ : detail);
}

void Board::busFault(uint32_t addr, unsigned size, bool write) {
  char text[96];
  std::snprintf(text, sizeof text, "bus fault: %u-bit %s at unmapped address 0x%08X", 8 * size,
                write ? "write" : "read", addr);
  busError(text, FaultStatus::data(write, addr));
}

void Board::fault(int exception, const std::string& detail, const FaultStatus& status) {
  if (debugAccess_) throw DebugRefused(detail);
  lastFault_ = detail;
  scs_.fault(exception, status);
  stop(StopKind::HardFault, detail);
}

}  // namespace sim
