#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/cpu/cortex_m4.h"

namespace sim::cpu {

// What a debugger can go back through: the runs and steps the core made under it, each from
// where it began, and states of the whole board taken along them, within a bound on the bytes
// they take (the oldest go first). A position is reached again by loading the latest state
// at or before it and making the same runs from there: a run's translated blocks end where
// the recorded run's did, so interrupts and device events come at the same instructions.
class History {
 public:
  using Position = CortexM4::Position;
  // One debug run or step, from where it began to where the next begins (the last: to the
  // head, the furthest the core went).
  struct Run {
    enum Kind : uint8_t { Step, StepTakingInterrupts, Continue } kind = Continue;
    Position start;
    bool stepOver = false;  // a continue that stepped the instruction at its exit first
    uint32_t exitAt = 0;    // the breakpoint's exit it ended at (0: none)
  };
  struct State {
    Position at;
    CortexM4::Marks marks;
    size_t run = 0;        // the run it was taken in
    bool atStart = false;  // before that run began; else at a clean point inside it
    std::vector<uint8_t> bytes;
  };

  explicit History(size_t limitBytes) : limit_(limitBytes) {}

  bool empty() const { return states_.empty(); }
  void clear();
  // The run now beginning, and where the core stood once it ended.
  void begin(const Run& run) { runs_.push_back(run); }
  void stepOver(size_t run, bool stepped) {
    if (run >= first_ && run < nextRun()) runs_[run - first_].stepOver = stepped;
  }
  void endsAtExit(size_t run, uint32_t addr) {
    if (run >= first_ && run < nextRun()) runs_[run - first_].exitAt = addr;
  }
  void end(Position head) { head_ = head; }
  // A state of the board, in the run under way (or before the next one when `atStart`).
  void keep(State state);
  // Everything after `at` is gone (the debugger changed the board there): `at` is the head.
  void truncate(Position at);

  size_t nextRun() const { return first_ + runs_.size(); }
  const Run& run(size_t i) const { return runs_[i - first_]; }
  // Where run `i` ended: where the next began, or the head.
  Position runEnd(size_t i) const { return i + 1 < nextRun() ? run(i + 1).start : head_; }
  Position head() const { return head_; }
  Position oldest() const { return states_.front().at; }
  size_t states() const { return states_.size(); }
  const State& state(size_t i) const { return states_[i]; }
  // The index of the latest state at or before `at` (the last kept of those at one
  // position), or of the oldest.
  size_t latestAtOrBefore(Position at) const;
  size_t bytes() const { return bytes_; }
  // The instruction count of the state kept last.
  uint64_t keptAt() const { return keptAt_; }

 private:
  void trim();

  size_t limit_;
  std::deque<State> states_;
  std::deque<Run> runs_;
  size_t first_ = 0;  // the index of runs_.front()
  size_t bytes_ = 0;
  uint64_t keptAt_ = 0;
  Position head_;
};

}  // namespace sim::cpu
