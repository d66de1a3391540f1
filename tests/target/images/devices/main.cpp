// Code that touches devices every few instructions, as a display driver does: a pin polled
// through two calls, port writes, stores of several registers at once onto a port, a word read
// unaligned straight after a device read, flags kept across calls in IT blocks, and interrupts
// coming in between (SysTick's, and PendSV pended by the loop itself through the SCB).
#include <cstdint>
#include <cstring>

#include "common/console.h"
#include "platform/core.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kRccAhb1enr = 0x40023830;
constexpr uint32_t kGpiod = 0x40020C00, kModer = 0x00, kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18;
constexpr uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
constexpr uint32_t kIcsr = 0xE000ED04, kPendSvSet = 1u << 28;

uint8_t g_bytes[64];
volatile uint32_t g_ticks, g_pended, g_sum;
}  // namespace

extern "C" void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  reg(kGpiod + kBsrr) = (g_ticks & 1) ? 1u << 15 : 1u << 31;
}

extern "C" void PendSV_Handler() { g_pended = g_pended + reg(kGpiod + kIdr); }

__attribute__((noinline)) uint32_t pinHigh(uint32_t mask) {
  return (reg(kGpiod + kIdr) & mask) ? 1 : 0;
}

__attribute__((noinline)) uint32_t polled(uint32_t mask) { return pinHigh(mask) + 1; }

__attribute__((noinline)) void writePort(uint32_t v) { reg(kGpiod + kOdr) = v; }

// Two registers onto the port's output and set/reset registers in one store.
__attribute__((noinline)) void writeBoth(uint32_t odr, uint32_t bsrr) {
  register uint32_t base asm("r2") = kGpiod + kOdr;
  register uint32_t a asm("r0") = odr;
  register uint32_t b asm("r1") = bsrr;
  __asm volatile("stmia %[base], {%[a], %[b]}"
                 :
                 : [base] "r"(base), [a] "r"(a), [b] "r"(b)
                 : "memory");
}

int main() {
  console_init();
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << 3);
  reg(kGpiod + kModer) = 0x55555555;  // every pin an output: IDR reads back ODR
  for (unsigned i = 0; i < sizeof g_bytes; ++i) g_bytes[i] = uint8_t(i * 37 + 11);
  reg(kSystRvr) = 299;
  reg(kSystCvr) = 0;
  reg(kSystCsr) = 7;  // ENABLE, TICKINT, the CPU clock
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    sum += polled(1u << (i & 15));
    writePort(i * 2654435761u);
    const uint32_t v = reg(kGpiod + kIdr);
    uint32_t w;
    std::memcpy(&w, g_bytes + 1 + (v & 3) * 4, 4);  // unaligned, in the read's block
    sum = (sum << 1 | sum >> 31) ^ w ^ v;
    if (i % 97 == 0) reg(kIcsr) = kPendSvSet;
    if ((i & 7) == 0) writeBoth(sum, (i & 1) ? 1u << 3 : 1u << 19);
  }
  reg(kSystCsr) = 0;
  g_sum = sum;
  console_puts("devices: ");
  console_hex(sum);
  console_puts(" ticks ");
  console_dec(g_ticks);
  console_puts(" pended ");
  console_hex(g_pended);
  console_put('\n');
  platform_halt(HaltReason::MainReturned);
}
