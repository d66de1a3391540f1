/*
 * Holds the flash registers and stops the run with a bus error when the programmed wait states are
 * too few for the current HCLK. The check runs after each ACR write and whenever the clocks
 * change, so LATENCY has to be raised before the clock is and lowered only after it.
 */
#include "sim/chip/flash.h"

#include <string>

namespace sim {

namespace {
Register statusRow() {
  // EOP and the error flags clear by writing one; BSY is the controller's.
  Register r = readOnlyRow("SR", FlashInterface::SR);
  r.clearOnOne = 0xF3;
  return r;
}
}  // namespace

FlashInterface::FlashInterface(Board& board, const Rcc& rcc)
    : RegisterFile("FLASH", 0x400,
                   {
                       // ICRST and DCRST are write-only triggers.
                       {"ACR", ACR, 0, 0x00000707, nullptr,
                        [this](uint32_t, uint32_t, uint32_t) { checkWaitStates(); }},
                       writeOnlyRow("KEYR", KEYR, 0),
                       writeOnlyRow("OPTKEYR", OPTKEYR, 0),
                       statusRow(),
                       {"CR", CR, 0x80000000, 0},
                       {"OPTCR", OPTCR, 0x0FFFAAED, 0},
                   }),
      board_(board),
      rcc_(rcc) {}

// At 168 MHz, (168,000,000 - 1) / 30,000,000 gives 5, so a LATENCY of 4 fails and any larger value
// passes.
void FlashInterface::checkWaitStates() {
  uint64_t hclk = rcc_.hclk();
  unsigned needed = waitStatesFor(hclk);
  if (latency() >= needed) return;
  board_.busError("FLASH: instruction fetch at HCLK " + std::to_string(hclk / 1'000'000) +
                  " MHz needs " + std::to_string(needed) +
                  " wait states, FLASH_ACR LATENCY holds " + std::to_string(latency()));
}

}  // namespace sim
