#include "sim/devices/stm32f407.h"

namespace sim {

Stm32f407Board::Stm32f407Board(const BoardConfig& config)
    : rcc(*this, config.crystal), pwr(*this), flash(*this) {
  for (unsigned p = 0; p < gpio_.size(); ++p) gpio_[p] = std::make_unique<Gpio>(*this, p);
}

}  // namespace sim
