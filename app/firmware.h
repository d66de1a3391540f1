#pragma once
#include "sim/core/board.h"

namespace app {

// Hands the firmware's vector table to the board's exception engine.
void attachFirmware(sim::Board& board);
// Starts the firmware as the core does at reset: through entry 1 of its vector table.
void resetFirmware();

}  // namespace app
