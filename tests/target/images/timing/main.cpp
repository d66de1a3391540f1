// Board time is one cycle per instruction: 8,000,000 passes of a two-instruction loop are
// 16,000,000 cycles, one second at the reset clock (16 MHz). Nothing else runs but the reset
// path and the halt.
#include <cstdint>

#include "platform/core.h"

int main() {
  uint32_t passes = 8'000'000;
  __asm volatile(
      "1: subs %[n], %[n], #1\n\t"
      "bne 1b\n\t"
      : [n] "+r"(passes)
      :
      : "cc");
  platform_halt(HaltReason::MainReturned);
}
