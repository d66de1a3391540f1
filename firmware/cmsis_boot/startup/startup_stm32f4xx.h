#pragma once
#include <cstdint>

#include "platform/irq_list.h"

// One vector table slot: the initial stack pointer in entry 0, handlers everywhere else.
union VectorEntry {
  void* stack;
  void (*handler)(void);
};

constexpr unsigned kVectorCount = PLATFORM_FIRST_IRQ_EXCEPTION + PLATFORM_IRQ_COUNT;  // 98
constexpr unsigned kStackWords = 512;

extern "C" const VectorEntry g_pfnVectors[kVectorCount];
extern uint32_t pulStack[kStackWords];

extern "C" void Reset_Handler(void);
extern "C" void Default_Handler(void);
