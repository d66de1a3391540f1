/*
 * Configures serial ports and moves single frames without waiting. An interrupt selector packs
 * three numbers: bits 0-4 the enable bit, bits 5-7 the control register, bits 8-12 the status bit.
 * USART_ITConfig and USART_GetITStatus both decode it through controlRegister. USART_Init takes
 * the bus clocks as they are when called, so a later clock change makes its divider stale.
 */
#include "platform/usart.h"

#include "platform/rcc.h"

static reg32& controlRegister(USART_TypeDef* USARTx, uint16_t it) {
  switch ((it >> 5) & 7) {
    case 2:
      return USARTx->CR2;
    case 3:
      return USARTx->CR3;
    default:
      return USARTx->CR1;
  }
}

void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* init) {
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | init->USART_StopBits;
  USARTx->CR1 =
      (USARTx->CR1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE)) |
      init->USART_WordLength | init->USART_Parity | init->USART_Mode;
  USARTx->CR3 =
      (USARTx->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | init->USART_HardwareFlowControl;

  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  // USART1 and USART6 hang on APB2, the others on APB1.
  uint32_t pclk =
      (USARTx == USART1 || USARTx == USART6) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  uint32_t baud = init->USART_BaudRate;
  // The divider in sixteenths (eighths with 8x oversampling) of the bus clock, rounded.
  bool over8 = (USARTx->CR1 & USART_CR1_OVER8) != 0;
  // Adding half the baud rate rounds to nearest: 42 MHz at 115200 gives 365, not 364. The rate
  // must not be zero.
  uint32_t div = ((over8 ? 2 : 1) * pclk + baud / 2) / baud;
  // With 8x oversampling the fraction has three bits and bit 3 stays clear: 0x2D5 becomes 0x5A5.
  USARTx->BRR = over8 ? ((div & ~7u) << 1) | (div & 7u) : div;
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState state) {
  if (state != DISABLE)
    USARTx->CR1 |= USART_CR1_UE;
  else
    USARTx->CR1 &= ~USART_CR1_UE;
}

void USART_ITConfig(USART_TypeDef* USARTx, uint16_t it, FunctionalState state) {
  reg32& cr = controlRegister(USARTx, it);
  uint32_t mask = 1u << (it & 0x1F);
  if (state != DISABLE)
    cr |= mask;
  else
    cr &= ~mask;
}

ITStatus USART_GetITStatus(USART_TypeDef* USARTx, uint16_t it) {
  bool enabled = (controlRegister(USARTx, it) & (1u << (it & 0x1F))) != 0;
  bool flag = (USARTx->SR & (1u << ((it >> 8) & 0x1F))) != 0;
  return enabled && flag ? SET : RESET;
}

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t flag) {
  return (USARTx->SR & flag) != 0 ? SET : RESET;
}

void USART_SendData(USART_TypeDef* USARTx, uint16_t data) { USARTx->DR = data & 0x01FFu; }

uint16_t USART_ReceiveData(USART_TypeDef* USARTx) { return uint16_t(USARTx->DR & 0x01FFu); }
