#pragma once
#include <cstdint>

#include "sim/core/board.h"

namespace sim {

// Tells a polling loop on a status register: a read that comes right after the previous one,
// with no other access between and from the same context (main flow or one handler). A model
// whose flags cannot change before its next event may then let the clock go straight there.
class StatusPoll {
 public:
  // Reads in a row showing the same value that make a spin rather than a few checks.
  static constexpr unsigned kSpinReads = 16;

  bool follows(Board& board) {
    uint64_t n = board.accesses();
    int context = board.scs().activeException();
    bool polling = n == last_ + 1 && context == context_;
    last_ = n;
    context_ = context;
    return polling;
  }
  // For a register whose every change is an event: whether this read, showing `value`, ends
  // a real spin (kSpinReads identical polls), so that time may go to the next event. The few
  // reads that test flags after a wait do not move time.
  bool spinning(Board& board, uint32_t value) {
    same_ = follows(board) && value == value_ ? same_ + 1 : 0;
    value_ = value;
    return same_ >= kSpinReads;
  }
  template <class Archive>
  void state(Archive& a) {
    a(last_, context_, value_, same_);
  }

 private:
  uint64_t last_ = ~uint64_t(0);
  int context_ = -1;
  uint32_t value_ = 0;
  unsigned same_ = 0;
};

}  // namespace sim
