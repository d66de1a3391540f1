/*
 * Spins forever, masking interrupts first unless they are still to be served.
 */
#include "platform/core.h"

void platform_halt(HaltReason, bool serveInterrupts) {
  if (!serveInterrupts) __asm volatile("cpsid i" ::: "memory");
  for (;;) {
    __asm volatile("" ::: "memory");
  }
}
