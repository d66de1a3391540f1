#pragma once
#include <array>
#include <memory>

#include "sim/core/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/pwr.h"
#include "sim/devices/rcc.h"
#include "sim/devices/usart.h"

namespace sim {

struct BoardConfig {
  bool crystal = true;  // the 8 MHz crystal is fitted
};

// The whole board: the chip's peripherals and what is wired to them.
class Stm32f407Board : public Board {
 public:
  explicit Stm32f407Board(const BoardConfig& config = {});

  Gpio& gpio(char port) { return *gpio_.at(size_t(port - 'A')); }

  Rcc rcc;
  Pwr pwr;
  FlashInterface flash;
  Usart usart1;  // the console: TX on PA9, RX on PA10 (alternate function 7)

 private:
  std::array<std::unique_ptr<Gpio>, 9> gpio_;  // A..I
};

}  // namespace sim
