// A core that can never move again ends the run at once: STUCK selects how.
//   1  a fault whose handler is a branch to itself
//   2  a branch to itself in thread mode, interrupts enabled, none enabled in the NVIC
//   3  the same with its stack and data in the core-coupled RAM (a CCM stack)
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

#ifndef STUCK
#define STUCK 1
#endif

extern "C" void HardFault_Handler() {
  for (;;) {
  }
}

namespace {
uint32_t sumInto(volatile uint32_t* words, unsigned n) {
  uint32_t sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    words[i] = i * 3;
    sum += words[i];
  }
  return sum;
}
}  // namespace

int main() {
  console_init();
  if (STUCK == 1) {
    console_puts("stuck: reading 0x30000000\n");
    (void)*reinterpret_cast<volatile uint32_t*>(0x30000000);
  } else if (STUCK == 3) {
    // The stack moves into the core-coupled RAM, below the slots main's frame already uses;
    // frames and data are written there.
    __asm volatile("msr msp, %0" ::"r"(0x1000FF00u) : "memory");
    volatile uint32_t local[4];
    console_puts(sumInto(local, 4) == 18 ? "ccm ok\n" : "ccm wrong\n");
  } else {
    console_puts("stuck: idle\n");
  }
  __asm volatile("cpsie i" ::: "memory");
  for (;;) {
  }
}
