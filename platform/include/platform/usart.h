#pragma once
// USART set-up, interrupt sources, data and status flags.
#include "platform/types.h"
#include "regs/usart.h"

struct USART_InitTypeDef {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;           // USART_WordLength_x (CR1 M)
  uint16_t USART_StopBits;             // USART_StopBits_x (CR2 STOP)
  uint16_t USART_Parity;               // USART_Parity_x (CR1 PCE, PS)
  uint16_t USART_Mode;                 // USART_Mode_Rx | USART_Mode_Tx (CR1 RE, TE)
  uint16_t USART_HardwareFlowControl;  // USART_HardwareFlowControl_x (CR3 RTSE, CTSE)
};

constexpr uint16_t USART_WordLength_8b = 0x0000;
constexpr uint16_t USART_WordLength_9b = uint16_t(USART_CR1_M);
constexpr uint16_t USART_StopBits_1 = 0x0000;
constexpr uint16_t USART_StopBits_0_5 = 0x1000;
constexpr uint16_t USART_StopBits_2 = 0x2000;
constexpr uint16_t USART_StopBits_1_5 = 0x3000;
constexpr uint16_t USART_Parity_No = 0x0000;
constexpr uint16_t USART_Parity_Even = uint16_t(USART_CR1_PCE);
constexpr uint16_t USART_Parity_Odd = uint16_t(USART_CR1_PCE | USART_CR1_PS);
constexpr uint16_t USART_Mode_Rx = uint16_t(USART_CR1_RE);
constexpr uint16_t USART_Mode_Tx = uint16_t(USART_CR1_TE);
constexpr uint16_t USART_HardwareFlowControl_None = 0x0000;
constexpr uint16_t USART_HardwareFlowControl_RTS = uint16_t(USART_CR3_RTSE);
constexpr uint16_t USART_HardwareFlowControl_CTS = uint16_t(USART_CR3_CTSE);
constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = uint16_t(USART_CR3_RTSE | USART_CR3_CTSE);

// Status flags: the USART_SR bits.
constexpr uint16_t USART_FLAG_PE = uint16_t(USART_SR_PE);
constexpr uint16_t USART_FLAG_FE = uint16_t(USART_SR_FE);
constexpr uint16_t USART_FLAG_NE = uint16_t(USART_SR_NF);
constexpr uint16_t USART_FLAG_ORE = uint16_t(USART_SR_ORE);
constexpr uint16_t USART_FLAG_IDLE = uint16_t(USART_SR_IDLE);
constexpr uint16_t USART_FLAG_RXNE = uint16_t(USART_SR_RXNE);
constexpr uint16_t USART_FLAG_TC = uint16_t(USART_SR_TC);
constexpr uint16_t USART_FLAG_TXE = uint16_t(USART_SR_TXE);
constexpr uint16_t USART_FLAG_LBD = uint16_t(USART_SR_LBD);
constexpr uint16_t USART_FLAG_CTS = uint16_t(USART_SR_CTS);

// Interrupt sources. Bits 4:0: the enable bit's position, bits 7:5: its control register
// (1 = CR1, 2 = CR2, 3 = CR3), bits 12:8: the position of the status flag it reports.
constexpr uint16_t usart_it(unsigned cr, unsigned enableBit, unsigned flagBit) {
  return uint16_t(flagBit << 8 | cr << 5 | enableBit);
}
constexpr uint16_t USART_IT_PE = usart_it(1, 8, 0);
constexpr uint16_t USART_IT_TXE = usart_it(1, 7, 7);
constexpr uint16_t USART_IT_TC = usart_it(1, 6, 6);
constexpr uint16_t USART_IT_RXNE = usart_it(1, 5, 5);
constexpr uint16_t USART_IT_ORE = usart_it(1, 5, 3);  // overrun, reported with RXNEIE
constexpr uint16_t USART_IT_IDLE = usart_it(1, 4, 4);
constexpr uint16_t USART_IT_LBD = usart_it(2, 6, 8);
constexpr uint16_t USART_IT_CTS = usart_it(3, 10, 9);
constexpr uint16_t USART_IT_ERR = usart_it(3, 0, 3);  // EIE: overrun, noise, framing errors
constexpr uint16_t USART_IT_NE = usart_it(3, 0, 2);
constexpr uint16_t USART_IT_FE = usart_it(3, 0, 1);

// Frame format and baud rate; the divider comes from the bus clock the clock controller
// runs now, so the rate holds whichever clock the system ended up on.
void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef* USARTx, uint16_t USART_IT, FunctionalState NewState);
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, uint16_t USART_IT);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG);
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
