#pragma once
#include <cstdint>

#include "sim/core/board.h"

namespace sim {

// Tells a polling loop on a status register: a read that comes right after the previous one,
// with no other access between and from the same context (main flow or one handler). A model
// whose flags cannot change before its next event may then let the clock go straight there.
class StatusPoll {
 public:
  bool follows(Board& board) {
    uint64_t n = board.accesses();
    int context = board.scs().activeException();
    bool polling = n == last_ + 1 && context == context_;
    last_ = n;
    context_ = context;
    return polling;
  }

 private:
  uint64_t last_ = ~uint64_t(0);
  int context_ = -1;
};

}  // namespace sim
