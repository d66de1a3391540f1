#pragma once
// Clock enables and the clock-frequency query.
#include "platform/types.h"
#include "regs/rcc.h"

constexpr uint32_t HSE_VALUE = 8000000;  // the board's crystal
constexpr uint32_t HSI_VALUE = 16000000;

// AHB1 peripherals (RCC_AHB1ENR bits)
constexpr uint32_t RCC_AHB1Periph_GPIOA = 0x00000001;
constexpr uint32_t RCC_AHB1Periph_GPIOB = 0x00000002;
constexpr uint32_t RCC_AHB1Periph_GPIOC = 0x00000004;
constexpr uint32_t RCC_AHB1Periph_GPIOD = 0x00000008;
constexpr uint32_t RCC_AHB1Periph_GPIOE = 0x00000010;
constexpr uint32_t RCC_AHB1Periph_GPIOF = 0x00000020;
constexpr uint32_t RCC_AHB1Periph_GPIOG = 0x00000040;
constexpr uint32_t RCC_AHB1Periph_DMA1 = 0x00200000;
constexpr uint32_t RCC_AHB1Periph_DMA2 = 0x00400000;
// AHB3 peripherals
constexpr uint32_t RCC_AHB3Periph_FSMC = 0x00000001;
// APB1 peripherals
constexpr uint32_t RCC_APB1Periph_SPI3 = 0x00008000;
constexpr uint32_t RCC_APB1Periph_PWR = 0x10000000;
// APB2 peripherals
constexpr uint32_t RCC_APB2Periph_USART1 = 0x00000010;
constexpr uint32_t RCC_APB2Periph_SDIO = 0x00000800;

void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState);
void RCC_AHB3PeriphClockCmd(uint32_t RCC_AHB3Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);

struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
};
// The bus clocks as the clock controller is set now (drivers compute dividers from these).
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
