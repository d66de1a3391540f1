/*
 * Hands the firmware's vector table to the board and starts its reset handler.
 */
#include "sim/app/firmware.h"

#include "cmsis_boot/startup/startup_stm32f4xx.h"

namespace app {

static_assert(sizeof(VectorEntry) == sizeof(sim::Scs::Handler));

void attachFirmware(sim::Board& board) {
  board.scs().attachVectorTable(reinterpret_cast<const sim::Scs::Handler*>(g_pfnVectors), kVectorCount);
}

// Entry 0 is the initial stack pointer, entry 1 the reset handler.
void resetFirmware() { g_pfnVectors[1].handler(); }

}  // namespace app
