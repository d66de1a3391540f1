// Vector table, reset entry and the handler of every interrupt nobody serves.
#include "startup_stm32f4xx.h"

#include "User/main.h"
#include "platform/core.h"
#include "platform/irq_list.h"
#include "regs/core.h"

// Bounds of the data image and the zeroed area, from the link layout.
extern "C" uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];

__attribute__((section(".co_stack"), used)) uint32_t pulStack[kStackWords];

extern "C" {
void Default_Reset_Handler(void);
void Reset_Handler(void) __attribute__((weak, alias("Default_Reset_Handler")));

#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
WEAK_HANDLER(NMI_Handler)
WEAK_HANDLER(HardFault_Handler)
WEAK_HANDLER(MemManage_Handler)
WEAK_HANDLER(BusFault_Handler)
WEAK_HANDLER(UsageFault_Handler)
WEAK_HANDLER(SVC_Handler)
WEAK_HANDLER(DebugMon_Handler)
WEAK_HANDLER(PendSV_Handler)
WEAK_HANDLER(SysTick_Handler)
#define WEAK_IRQ_HANDLER(n, name) WEAK_HANDLER(name##_IRQHandler)
PLATFORM_IRQ_LIST(WEAK_IRQ_HANDLER)
#undef WEAK_IRQ_HANDLER
#undef WEAK_HANDLER
}

#define IRQ_VECTOR(n, name) {.handler = name##_IRQHandler},
extern "C" __attribute__((section(".isr_vector"), used))
const VectorEntry g_pfnVectors[kVectorCount] = {
    {.stack = &pulStack[kStackWords - 1]},  // the last word of the stack, not one past it
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.handler = nullptr},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    PLATFORM_IRQ_LIST(IRQ_VECTOR)};
#undef IRQ_VECTOR

extern "C" void Default_Reset_Handler(void) {
  uint32_t* src = _sidata;
  for (uint32_t* dst = _sdata; dst < _edata;) *dst++ = *src++;
  for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
  SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;  // FPU: CP10 and CP11, full access
  main();
  // The demonstration is over: nothing more is drawn, printed or served.
  platform_halt(HaltReason::MainReturned);
}

extern "C" void Default_Handler(void) { platform_halt(HaltReason::UnservedInterrupt); }
