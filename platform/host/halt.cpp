#include "platform/core.h"

// On the PC the run ends: the board reports the reason and how long the run took. A halt that
// keeps interrupts live first goes on serving them, as the chip's endless loop would.
void platform_halt(HaltReason reason, bool serveInterrupts) {
  sim_halt(int(reason), serveInterrupts);
}
