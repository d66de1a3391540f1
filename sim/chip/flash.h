#pragma once
#include <cstdint>

#include "sim/core/board.h"
#include "sim/core/register_file.h"
#include "sim/chip/rcc.h"

namespace sim {

// Flash interface registers: wait states and caches (ACR), keys and programming control.
//
// The core fetches from flash at HCLK, and at the board's 2.7-3.6 V each wait state covers
// 30 MHz. A clock faster than LATENCY allows is a fault on the chip (fetches come back wrong),
// so the model stops the run as a HardFault the moment that arises: at the clock switch, or at
// an ACR write that lowers the wait states under the running clock.
class FlashInterface : public RegisterFile {
 public:
  enum : uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14 };
  static constexpr uint32_t LATENCY = 7u << 0;
  static constexpr uint64_t kHzPerWaitState = 30'000'000;

  FlashInterface(Board& board, const Rcc& rcc);

  uint32_t latency() const { return at(ACR) & LATENCY; }
  // The wait states a fetch at `hclk` needs.
  static unsigned waitStatesFor(uint64_t hclk) {
    return hclk ? unsigned((hclk - 1) / kHzPerWaitState) : 0;
  }
  // Called when the clocks change; a bus error when LATENCY is too small for HCLK now.
  void checkWaitStates();

 private:
  Board& board_;
  const Rcc& rcc_;
};

}  // namespace sim
