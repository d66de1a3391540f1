// WFI on the board: the core sleeps until an interrupt would pre-empt were PRIMASK clear, so a
// masked one wakes it and is taken only at cpsie i. The interrupt is USART1's transmission
// complete, when the line's last character has left the wire. Not for QEMU, whose USART sends
// at once and raises no transmission-complete interrupt.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"
#include "platform/irq_list.h"
#include "regs/core.h"
#include "regs/usart.h"

namespace {
volatile uint32_t g_entries;
}

extern "C" void USART1_IRQHandler() {
  USART1->CR1 = USART1->CR1 & ~USART_CR1_TCIE;  // the line drops
  g_entries = g_entries + 1;
}

int main() {
  console_init();
  NVIC->IP[USART1_IRQn] = 0x80;
  NVIC->ISER[USART1_IRQn >> 5] = 1u << (USART1_IRQn & 31);
  __asm volatile("cpsid i" ::: "memory");
  console_puts("wfi");  // the last character's write clears TC; its end on the wire sets it
  USART1->CR1 = USART1->CR1 | USART_CR1_TCIE;
  __asm volatile("wfi" ::: "memory");
  const bool sentWhenAwake = USART1->SR & USART_SR_TC;
  const uint32_t whileMasked = g_entries;
  __asm volatile("cpsie i\n\tisb" ::: "memory");
  for (uint32_t i = 0; i < 100000 && g_entries == 0; ++i) __asm volatile("" ::: "memory");
  if (sentWhenAwake && whileMasked == 0 && g_entries == 1) {
    console_puts(" ok\n");
  } else {
    console_puts(":");
    if (!sentWhenAwake) console_puts(" awake before the character was sent");
    if (whileMasked) console_puts(" taken while masked");
    if (g_entries != 1) console_puts(" not taken once after cpsie i");
    console_puts("\n");
  }
  platform_halt(HaltReason::MainReturned);
}
