#pragma once
#include "sim/core/board.h"

namespace sim {

// A peripheral's interrupt request line into the NVIC. The model says what level its flags
// and enables give after every change; the NVIC hears of the changes only.
class IrqLine {
 public:
  IrqLine(Board& board, int irq) : board_(&board), irq_(irq) {}
  void drive(bool level) {
    if (level == level_) return;
    level_ = level;
    board_->scs().setLine(irq_, level);
  }
  bool level() const { return level_; }
  int irq() const { return irq_; }
  // The level only: the NVIC's side of the line is in its own state.
  template <class Archive>
  void state(Archive& a) {
    a(level_);
  }

 private:
  Board* board_;
  int irq_;
  bool level_ = false;
};

}  // namespace sim
