// Prints one line, then reads a word where this chip has no memory: the bus fault escalates to
// HardFault (no configurable fault handler is enabled), whose handler halts as the firmware's
// does.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

namespace {
constexpr uint32_t kUnmapped = 0x30000000;
}

extern "C" void HardFault_Handler() { platform_halt(HaltReason::HardFault); }

int main() {
  console_init();
  console_puts("fault: reading 0x30000000\n");
  uint32_t v = *reinterpret_cast<volatile uint32_t*>(kUnmapped);
  // Not reached: the read faults.
  console_puts("fault: read ");
  console_hex(v);
  console_puts("\n");
  return 0;
}
