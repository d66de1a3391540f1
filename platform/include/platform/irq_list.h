/*
 * Keeps the device interrupts in a single table, PLATFORM_IRQ_LIST, which takes a macro X and
 * applies it to each row. The table is expanded three times: to check the row count, to build the
 * interrupt numbers of IRQn_Type, and to build the name lookup. A row edited there changes all
 * three together. Rows must stay in ascending order without gaps, because the lookup goes by
 * position.
 */
#pragma once
// Device interrupts of the STM32F40x, by number (reference manual's vector table).
// clang-format off
#define PLATFORM_IRQ_LIST(X)                                                                 \
  X(0, WWDG) X(1, PVD) X(2, TAMP_STAMP) X(3, RTC_WKUP) X(4, FLASH) X(5, RCC) X(6, EXTI0)       \
  X(7, EXTI1) X(8, EXTI2) X(9, EXTI3) X(10, EXTI4) X(11, DMA1_Stream0) X(12, DMA1_Stream1)     \
  X(13, DMA1_Stream2) X(14, DMA1_Stream3) X(15, DMA1_Stream4) X(16, DMA1_Stream5)              \
  X(17, DMA1_Stream6) X(18, ADC) X(19, CAN1_TX) X(20, CAN1_RX0) X(21, CAN1_RX1)                \
  X(22, CAN1_SCE) X(23, EXTI9_5) X(24, TIM1_BRK_TIM9) X(25, TIM1_UP_TIM10)                     \
  X(26, TIM1_TRG_COM_TIM11) X(27, TIM1_CC) X(28, TIM2) X(29, TIM3) X(30, TIM4) X(31, I2C1_EV)  \
  X(32, I2C1_ER) X(33, I2C2_EV) X(34, I2C2_ER) X(35, SPI1) X(36, SPI2) X(37, USART1)           \
  X(38, USART2) X(39, USART3) X(40, EXTI15_10) X(41, RTC_Alarm) X(42, OTG_FS_WKUP)             \
  X(43, TIM8_BRK_TIM12) X(44, TIM8_UP_TIM13) X(45, TIM8_TRG_COM_TIM14) X(46, TIM8_CC)          \
  X(47, DMA1_Stream7) X(48, FSMC) X(49, SDIO) X(50, TIM5) X(51, SPI3) X(52, UART4)             \
  X(53, UART5) X(54, TIM6_DAC) X(55, TIM7) X(56, DMA2_Stream0) X(57, DMA2_Stream1)             \
  X(58, DMA2_Stream2) X(59, DMA2_Stream3) X(60, DMA2_Stream4) X(61, ETH) X(62, ETH_WKUP)       \
  X(63, CAN2_TX) X(64, CAN2_RX0) X(65, CAN2_RX1) X(66, CAN2_SCE) X(67, OTG_FS)                 \
  X(68, DMA2_Stream5) X(69, DMA2_Stream6) X(70, DMA2_Stream7) X(71, USART6) X(72, I2C3_EV)     \
  X(73, I2C3_ER) X(74, OTG_HS_EP1_OUT) X(75, OTG_HS_EP1_IN) X(76, OTG_HS_WKUP) X(77, OTG_HS)   \
  X(78, DCMI) X(79, CRYP) X(80, HASH_RNG) X(81, FPU)
// clang-format on

#define PLATFORM_IRQ_COUNT 82
// Exception number of device interrupt 0: the 16 core exceptions come first.
#define PLATFORM_FIRST_IRQ_EXCEPTION 16

// Each row becomes +1, so the sum is the number of rows. A missing or extra row stops the build,
// but a wrong number or swapped rows do not.
#define PLATFORM_IRQ_ONE(n, name) +1
static_assert(0 PLATFORM_IRQ_LIST(PLATFORM_IRQ_ONE) == PLATFORM_IRQ_COUNT,
              "one row per device interrupt");
#undef PLATFORM_IRQ_ONE

// X(37, USART1) becomes USART1_IRQn = 37.
#define PLATFORM_IRQ_ENUM(n, name) name##_IRQn = n,
enum IRQn_Type : int {
  // Core exceptions are negative: exception number minus 16, so SysTick, exception 15, is -1.
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  PLATFORM_IRQ_LIST(PLATFORM_IRQ_ENUM)
};
#undef PLATFORM_IRQ_ENUM

// Name of device interrupt n, for messages.
inline const char* platform_irq_name(int n) {
// The row's number is dropped here; only its place in the table sets the index.
#define PLATFORM_IRQ_NAME(i, name) #name,
  static const char* const names[] = {PLATFORM_IRQ_LIST(PLATFORM_IRQ_NAME)};
#undef PLATFORM_IRQ_NAME
  // Core exceptions such as SysTick_IRQn, and numbers from 82 up, give "?" instead of reading
  // outside the array.
  return n >= 0 && n < PLATFORM_IRQ_COUNT ? names[n] : "?";
}
