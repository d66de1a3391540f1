// The coverage fixture: loops of known trip counts, a branch taken both ways, a function never
// called, one inlined in a loop and an idle loop the core advances, with SysTick interrupting
// all of them (QUIET: without it). The test (tests/record/test_coverage.cpp) finds the lines by
// their "@" marks and expects exact counts: the interrupts change none of them.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"

namespace {
volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
}  // namespace

extern "C" {
volatile uint32_t g_sink, g_ticks;
// Flash constants the compiler cannot fold: the loops keep the trip counts they are given.
__attribute__((section(".rodata.fixture"))) const volatile uint32_t g_trips = 10;
__attribute__((section(".rodata.fixture"))) const volatile uint32_t g_delay = 5000;
__attribute__((section(".rodata.fixture"))) const volatile uint32_t g_never = 0;
__attribute__((section(".rodata.fixture"))) const volatile uint32_t g_bumps = 3;

void SysTick_Handler() {
  g_ticks = g_ticks + 1;  // @tick
}

__attribute__((noinline)) void never_called() {
  g_sink = 99;  // @never
}

__attribute__((noinline)) void odd(uint32_t v) {
  g_sink = v;  // @odd
}

__attribute__((noinline)) void even(uint32_t v) {
  g_sink = v + 1;  // @even
}

__attribute__((noinline)) void classify(uint32_t v) {
  if (v & 1)  // @branch
    odd(v);
  else
    even(v);
}

__attribute__((noinline)) uint32_t count_up(uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i)  // @loop-head
    total += g_sink;                // @loop-body
  return total;
}

// Inlined where it is called, at each level: its copies count under its own name.
static inline __attribute__((always_inline)) void bump(uint32_t v) {
  g_sink = g_sink + v;  // @bump
}

// Unrolled at -O2: its three copies are rows of one line that start again each time.
static inline __attribute__((always_inline)) void add(uint32_t v) {
  g_sink = g_sink + v;  // @unrolled
}

// The firmware's delay: a volatile counter on the stack, a loop the core advances at once.
__attribute__((noinline)) void delay(uint32_t n) {
  volatile uint32_t count = n;
  while (count != 0)    // @delay-test
    count = count - 1;  // @delay-body
}
}

int main() {
  console_init();
  reg(kSystRvr) = 150;
  reg(kSystCvr) = 0;
#ifndef QUIET
  reg(kSystCsr) = 7;  // ENABLE, TICKINT, the CPU clock: every 151 cycles
#endif
  uint32_t total = count_up(g_trips);  // @call-loop
  for (uint32_t k = 0; k < 7; ++k)     // @classify-loop
    classify(k);                       // @classify-call
  for (uint32_t k = 0; k < g_bumps; ++k) bump(k);
  for (uint32_t k = 0; k < 3; ++k) add(k);
  delay(g_delay);               // @call-delay
  if (g_never) never_called();  // @never-test
  reg(kSystCsr) = 0;
  console_puts("coverage ");
  console_dec(total);
  console_puts(g_ticks > 10 ? " ticked\n" : " still\n");
  platform_halt(HaltReason::MainReturned);
}
