#pragma once
// Core services every module may call: the wait hint of busy loops, the wait for an event,
// and the one way the system stops.
#include <cstdint>

#if defined(PLATFORM_HOST)
#include "sim/core/port.h"
#endif

// Why the system stops (numbers shared with the simulated board).
enum class HaltReason : uint8_t {
  MainReturned = 0,
  UnservedInterrupt = 1,
  HardFault = 2,
  MemManage = 3,
  BusFault = 4,
  UsageFault = 5,
  FormatterLimit = 6,
};

// One pass of a busy loop that touches no register costs about `cycles` CPU cycles on the
// chip; the simulated board adds them to its clock. On the PC the pass only counts its cycles
// off the board's budget, so a long delay costs a few instructions per pass; the board is
// called when the budget runs out, at the pass where it would have seen an event fall due.
inline void platform_wait_hint(uint32_t cycles) {
#if defined(PLATFORM_HOST)
  if ((sim_hint_budget -= cycles) <= 0) sim_wait_hint_due();
#else
  (void)cycles;
#endif
}

// A spin on state that only an interrupt changes: the board lets time run to the next event.
inline void platform_wait_for_event() {
#if defined(PLATFORM_HOST)
  sim_wait_for_event();
#endif
}

// The 32-bit bus address of a buffer handed to hardware (a DMA stream's memory address).
// On the chip the pointer itself; on the PC the address the board's memory port knows it by.
inline uint32_t platform_bus_address(const void* p) {
#if defined(PLATFORM_HOST)
  return sim_bus_address(p);
#else
  return uint32_t(reinterpret_cast<uintptr_t>(p));
#endif
}

// Stops for good. On the chip an endless loop, with interrupts masked unless `serve` says
// they stay live; on the PC the end of the run with its reason.
[[noreturn]] void platform_halt(HaltReason reason, bool serveInterrupts = false);
