// The core's own timers on the board: DWT's cycle counter over a loop of known length, then
// SysTick interrupts at a 1000-cycle period while the core sleeps between them; and DHCSR's
// C_DEBUGEN, clear with no debugger attached.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
constexpr uint32_t kDhcsr = 0xE000EDF0, kDemcr = 0xE000EDFC;
constexpr uint32_t kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;

volatile uint32_t g_ticks;
}  // namespace

extern "C" void SysTick_Handler() { g_ticks = g_ticks + 1; }

int main() {
  console_init();
  reg(kDemcr) = reg(kDemcr) | (1u << 24);  // TRCENA
  reg(kDwtCyccnt) = 0;
  reg(kDwtCtrl) = reg(kDwtCtrl) | 1;  // CYCCNTENA
  uint32_t passes = 1000;
  const uint32_t before = reg(kDwtCyccnt);
  __asm volatile(
      "1: subs %[n], %[n], #1\n\t"
      "bne 1b\n\t"
      : [n] "+r"(passes)
      :
      : "cc");
  const uint32_t loop = reg(kDwtCyccnt) - before;
  console_puts("loop of 1000 passes: ");
  console_dec(loop);
  console_puts(" cycles\n");

  reg(kSystRvr) = 999;
  reg(kSystCvr) = 0;
  const uint32_t start = reg(kDwtCyccnt);
  reg(kSystCsr) = 7;  // ENABLE, TICKINT, the CPU clock
  while (g_ticks < 10) __asm volatile("wfi" ::: "memory");
  const uint32_t ticked = reg(kDwtCyccnt) - start;
  reg(kSystCsr) = 0;
  console_puts("10 ticks in ");
  console_dec(ticked);
  console_puts(" cycles\n");
  console_puts((reg(kDhcsr) & 1) ? "debugger attached\n" : "no debugger\n");
  platform_halt(HaltReason::MainReturned);
}
