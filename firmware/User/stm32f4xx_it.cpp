// Exception and interrupt handlers.
#include "stm32f4xx_it.h"

#include "platform/core.h"

extern "C" {
void NMI_Handler(void) {}
void HardFault_Handler(void) { platform_halt(HaltReason::HardFault); }
void MemManage_Handler(void) { platform_halt(HaltReason::MemManage); }
void BusFault_Handler(void) { platform_halt(HaltReason::BusFault); }
void UsageFault_Handler(void) { platform_halt(HaltReason::UsageFault); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}
void SysTick_Handler(void) {}  // the SysTick timer is never started
}
