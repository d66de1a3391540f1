/*
 * Maps USART1 and USART6 and names their bits. CR1 to CR3 hold the frame format, the enables and
 * the interrupt sources, BRR sets the speed, and data passes through DR while SR reports progress
 * and errors. Both ports hang on APB2, so their dividers derive from that bus clock.
 */
#pragma once
// USART: status, data, baud rate and the three control registers.
#include <cstddef>

#include "platform/reg.h"

struct USART_TypeDef {
  reg32 SR;    // 0x00
  // Reads give the received character and clear RXNE; writes load the transmitter and clear TXE.
  reg32 DR;    // 0x04
  reg32 BRR;   // 0x08
  reg32 CR1;   // 0x0C
  reg32 CR2;   // 0x10
  reg32 CR3;   // 0x14
  reg32 GTPR;  // 0x18
};
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

constexpr uint32_t USART1_BASE = 0x40011000;  // APB2
constexpr uint32_t USART6_BASE = 0x40011400;  // APB2
#define USART1 PLATFORM_AT(USART_TypeDef, USART1_BASE)
#define USART6 PLATFORM_AT(USART_TypeDef, USART6_BASE)

// USART_SR
constexpr uint32_t USART_SR_PE = 1u << 0;
constexpr uint32_t USART_SR_FE = 1u << 1;
constexpr uint32_t USART_SR_NF = 1u << 2;
// Cleared by reading SR and then DR, as are the parity, framing and noise flags.
constexpr uint32_t USART_SR_ORE = 1u << 3;
constexpr uint32_t USART_SR_IDLE = 1u << 4;
constexpr uint32_t USART_SR_RXNE = 1u << 5;
// Set once the last frame has left the line, whereas TXE only means DR is free for the next
// character.
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;
constexpr uint32_t USART_SR_LBD = 1u << 8;
constexpr uint32_t USART_SR_CTS = 1u << 9;
// USART_BRR
constexpr uint32_t USART_BRR_FRACTION = 0x000F;
// With 16-fold oversampling the whole register is the bus clock divided by the baud rate: 84 MHz
// at 115200 gives 729, or 0x2D9, a mantissa of 45 and a fraction of 9.
constexpr uint32_t USART_BRR_MANTISSA = 0xFFF0;
// USART_CR1
constexpr uint32_t USART_CR1_SBK = 1u << 0;
constexpr uint32_t USART_CR1_RWU = 1u << 1;
constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
// Enables the interrupt for both RXNE and ORE, so a handler can be entered by an overrun alone.
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint32_t USART_CR1_TCIE = 1u << 6;
constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_CR1_PEIE = 1u << 8;
constexpr uint32_t USART_CR1_PS = 1u << 9;
constexpr uint32_t USART_CR1_PCE = 1u << 10;
constexpr uint32_t USART_CR1_WAKE = 1u << 11;
// Selects nine bits per frame. The parity bit counts as one of them, so eight data bits with
// parity need this set.
constexpr uint32_t USART_CR1_M = 1u << 12;
constexpr uint32_t USART_CR1_UE = 1u << 13;
constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
// USART_CR2
constexpr uint32_t USART_CR2_ADD = 0x000F;
constexpr uint32_t USART_CR2_LBDL = 1u << 5;
constexpr uint32_t USART_CR2_LBDIE = 1u << 6;
constexpr uint32_t USART_CR2_LBCL = 1u << 8;
constexpr uint32_t USART_CR2_CPHA = 1u << 9;
constexpr uint32_t USART_CR2_CPOL = 1u << 10;
constexpr uint32_t USART_CR2_CLKEN = 1u << 11;
// The codes are not in order of length: 0 is one stop bit, 1 is half, 2 is two and 3 is one and a
// half.
constexpr uint32_t USART_CR2_STOP = 3u << 12;
constexpr uint32_t USART_CR2_LINEN = 1u << 14;
// USART_CR3
constexpr uint32_t USART_CR3_EIE = 1u << 0;
constexpr uint32_t USART_CR3_IREN = 1u << 1;
constexpr uint32_t USART_CR3_IRLP = 1u << 2;
constexpr uint32_t USART_CR3_HDSEL = 1u << 3;
constexpr uint32_t USART_CR3_NACK = 1u << 4;
constexpr uint32_t USART_CR3_SCEN = 1u << 5;
constexpr uint32_t USART_CR3_DMAR = 1u << 6;
constexpr uint32_t USART_CR3_DMAT = 1u << 7;
constexpr uint32_t USART_CR3_RTSE = 1u << 8;
constexpr uint32_t USART_CR3_CTSE = 1u << 9;
constexpr uint32_t USART_CR3_CTSIE = 1u << 10;
constexpr uint32_t USART_CR3_ONEBIT = 1u << 11;
