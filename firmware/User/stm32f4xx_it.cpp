// Exception and interrupt handlers.
#include "stm32f4xx_it.h"

#include "User/sdcard.h"
#include "stdio/printf.h"
#include "stm32f4xx.h"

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

// Every byte received on the console is answered at once, quoting it. A byte that arrives
// while the reply goes out waits in the data register; later ones are lost by overrun.
void USART1_IRQHandler(void) {
  if (USART_GetITStatus(USART1, USART_IT_RXNE) != RESET) {
    uint16_t received = USART_ReceiveData(USART1);  // also clears the flag and an overrun
    printf("\n\rUSART Hyperterminal Interrupts Receive a word: %c\n\r", received);
  }
}

// The end and the errors of SD block transfers, and the FIFO work in interrupt mode.
void SDIO_IRQHandler(void) { SD_ProcessIRQSrc(); }
}
