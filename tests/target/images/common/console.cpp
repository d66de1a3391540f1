/*
 * Sends text over USART1 by polling, and prints numbers one character at a time through
 * console_put. console_init has to come first, as it starts the clocks, routes the pin and enables
 * the transmitter.
 */
#include "console.h"

#include "regs/gpio.h"
#include "regs/rcc.h"
#include "regs/usart.h"

namespace {
constexpr uint32_t kRccAhb1GpioA = 1u << 0;
constexpr uint32_t kRccApb2Usart1 = 1u << 4;
constexpr unsigned kTxPin = 9;
constexpr uint32_t kModeAlternate = 2;
constexpr uint32_t kAfUsart1 = 7;
// 16 MHz / (16 * 115200) = 8.68: mantissa 8, fraction 11.
constexpr uint32_t kBrr115200At16MHz = 0x8B;
}  // namespace

void console_init() {
  RCC->AHB1ENR |= kRccAhb1GpioA;
  RCC->APB2ENR |= kRccApb2Usart1;
  GPIOA->MODER = (GPIOA->MODER & ~(3u << (2 * kTxPin))) | kModeAlternate << (2 * kTxPin);
  // AFR[1] covers pins 8 to 15 with four bits each, so pin 9 sits at bit 4.
  const unsigned afShift = 4 * (kTxPin - 8);
  GPIOA->AFR[1] = (GPIOA->AFR[1] & ~(0xFu << afShift)) | kAfUsart1 << afShift;
  USART1->BRR = kBrr115200At16MHz;
  USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
}

void console_put(char c) {
  // Writing before the data register is empty would lose a character.
  while (!(USART1->SR & USART_SR_TXE)) {
  }
  USART1->DR = uint8_t(c);
}

void console_puts(const char* s) {
  while (*s) console_put(*s++);
}

void console_hex(uint32_t v) {
  console_puts("0x");
  for (int shift = 28; shift >= 0; shift -= 4) console_put("0123456789ABCDEF"[(v >> shift) & 0xF]);
}

void console_dec(uint32_t v) {
  char digits[10];
  int n = 0;
  // Runs once even for zero, which prints "0". Digits come out lowest first, and 4294967295 fills
  // all ten places.
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) console_put(digits[--n]);
}
