// Loop shapes for the emulated core's idle-loop advance, built at -O0, -O1, -O2 and -Os: the
// test (tests/cpu/test_idle_loops.cpp) sets loop_shape in the image, runs it with every pass
// emulated and with idle loops advanced, and compares registers, memory, instructions and board
// time. USART1's transmission-complete interrupt arrives while the loop runs.
#include <cstdint>

#include "common/console.h"
#include "platform/core.h"
#include "platform/irq_list.h"
#include "regs/core.h"
#include "regs/gpio.h"
#include "regs/usart.h"

// Set by the test in the image's flash; volatile, so each build keeps every shape and the count
// it is given.
extern "C" {
extern const volatile uint32_t loop_shape, loop_passes, loop_lead;
__attribute__((section(".rodata.loop"))) const volatile uint32_t loop_shape = 0;
__attribute__((section(".rodata.loop"))) const volatile uint32_t loop_passes = 20000;
// Device reads before the loop: where in a pass the interrupt arrives.
__attribute__((section(".rodata.loop"))) const volatile uint32_t loop_lead = 0;
volatile uint32_t g_entries, g_result;
}

extern "C" void USART1_IRQHandler() {
  USART1->CR1 = USART1->CR1 & ~USART_CR1_TCIE;
  g_entries = g_entries + 1;
}

namespace {

// The firmware's delay: a volatile counter on the stack, counted down.
void countDownOnStack(uint32_t n) {
  volatile uint32_t count = n;
  while (count != 0) count = count - 1;
}

void countUpOnStack(uint32_t n) {
  volatile uint32_t i = 0;
  while (i < n) i = i + 1;
}

uint32_t countDownInRegister(uint32_t n) {
  uint32_t i = n;
  for (; i != 0; --i) __asm volatile("");
  return i;
}

int32_t countUpSigned(uint32_t n) {
  int32_t i = -int32_t(n);
  for (; i < 0; ++i) __asm volatile("");
  return i;
}

// DelayUS's shape: a byte counter inside a halfword one.
void delayUs(uint32_t cnt) {
  volatile uint32_t n = cnt;
  volatile uint16_t i = 0;
  while (i < n) {
    volatile uint8_t t = 12;
    for (;;) {
      uint8_t v = t;
      t = uint8_t(v - 1);
      if (v == 0) break;
    }
    i = uint16_t(i + 1);
  }
}

// Counts down while also polling a pin: a device read each pass, never summed.
void countWhilePolling(uint32_t n) {
  volatile uint32_t count = n;
  while (count != 0 && !(GPIOA->IDR & 1)) count = count - 1;
}

// Waits for the interrupt handler to count: a load no pass writes.
void waitForHandler() {
  while (g_entries == 0) {
  }
}

// A decrement the compare sees after the fact: leaves with the counter at ~0.
uint32_t postDecrement(uint32_t n) {
  uint32_t i = n;
  while (i-- > 0) __asm volatile("");
  return i;
}

}  // namespace

int main() {
  console_init();
  NVIC->IP[USART1_IRQn] = 0x80;
  NVIC->ISER[USART1_IRQn >> 5] = 1u << (USART1_IRQn & 31);
  (void)USART1->SR;  // a read of SR, then a write of DR, clears TC
  USART1->DR = 'x';  // its end on the wire raises the interrupt, a few thousand cycles on
  USART1->CR1 = USART1->CR1 | USART_CR1_TCIE;
  for (uint32_t i = loop_lead; i != 0; --i) (void)GPIOA->IDR;
  const uint32_t n = loop_passes;
  switch (loop_shape) {
    case 0:
      countDownOnStack(n);
      break;
    case 1:
      countUpOnStack(n);
      break;
    case 2:
      g_result = countDownInRegister(n);
      break;
    case 3:
      g_result = uint32_t(countUpSigned(n));
      break;
    case 4:
      delayUs(n / 200);
      break;
    case 5:
      countWhilePolling(n);
      break;
    case 6:
      waitForHandler();
      break;
    case 7:
      g_result = postDecrement(n);
      break;
  }
  platform_halt(HaltReason::MainReturned);
}
