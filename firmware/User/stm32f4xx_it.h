/*
 * Declares the handlers with C linkage, so their unmangled definitions override the startup code's
 * weak aliases in the vector table.
 */
#pragma once

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void USART1_IRQHandler(void);
void SDIO_IRQHandler(void);
}
