// A counter the reverse-debugging sessions step back through: main bumps it in a loop while
// SysTick interrupts come every 5000 cycles, and prints it now and then over the polled console.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
}  // namespace

extern "C" {
volatile uint32_t g_count, g_ticks, g_work;
}

extern "C" void SysTick_Handler() { g_ticks = g_ticks + 1; }

// The increment the sessions break on.
extern "C" __attribute__((noinline)) void bump() { g_count = g_count + 1; }

int main() {
  console_init();
  reg(kSystRvr) = 4999;
  reg(kSystCvr) = 0;
  reg(kSystCsr) = 7;  // ENABLE, TICKINT, the CPU clock
  for (uint32_t i = 0; i < 2000; ++i) {
    bump();
    for (uint32_t j = 0; j < 50; ++j) g_work = g_work + j;
    if (i % 500 == 0) {
      console_puts("count ");
      console_dec(g_count);
      console_puts("\n");
    }
  }
  reg(kSystCsr) = 0;
  console_puts("ticks ");
  console_dec(g_ticks);
  console_puts("\n");
  platform_halt(HaltReason::MainReturned);
}
