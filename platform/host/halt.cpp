#include "platform/core.h"

// On the PC the run ends: the board reports the reason and how long the run took.
void platform_halt(HaltReason reason, bool) { sim_halt(int(reason)); }
