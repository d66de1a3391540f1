// Prints what it is about to do, then faults on purpose; FAULT selects how:
//   1  a read where this chip has no memory (the core's own bus fault)
//   2  a read of the panel's bank while the FSMC clock is off (a device answers with an error)
//   3  an undefined instruction (a usage fault)
// No configurable fault handler is enabled, so each escalates to HardFault, whose handler halts
// as the firmware's does.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

#ifndef FAULT
#define FAULT 1
#endif

extern "C" void HardFault_Handler() { platform_halt(HaltReason::HardFault); }

int main() {
  console_init();
  uint32_t v = 0;
  if (FAULT == 1) {
    console_puts("fault: reading 0x30000000\n");
    v = *reinterpret_cast<volatile uint32_t*>(0x30000000);
  } else if (FAULT == 2) {
    console_puts("fault: reading the panel with the FSMC clock off\n");
    v = *reinterpret_cast<volatile uint16_t*>(0x6C000000);
  } else {
    console_puts("fault: an undefined instruction\n");
    __asm volatile("udf #0");
  }
  // Not reached: the access faults.
  console_puts("fault: read ");
  console_hex(v);
  console_puts("\n");
  return 0;
}
