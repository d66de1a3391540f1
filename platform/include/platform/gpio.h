/*
 * Sets up and drives the pins of GPIO ports. A caller fills a GPIO_InitTypeDef and hands it to
 * GPIO_Init with the port; a pin in alternate-function mode also needs GPIO_PinAFConfig to pick
 * its peripheral. Pins are named in two ways, as bit masks and as plain numbers, and the compiler
 * accepts either where the other is meant: GPIO_Pin_3 is 8, GPIO_PinSource3 is 3.
 */
#pragma once
#include "platform/types.h"
#include "regs/gpio.h"

// Values match the two-bit codes of the port's mode register, so they can't be renumbered.
enum GPIOMode_TypeDef : uint8_t {
  GPIO_Mode_IN = 0,
  GPIO_Mode_OUT = 1,
  GPIO_Mode_AF = 2,
  GPIO_Mode_AN = 3
};
enum GPIOOType_TypeDef : uint8_t { GPIO_OType_PP = 0, GPIO_OType_OD = 1 };
enum GPIOSpeed_TypeDef : uint8_t {
  GPIO_Speed_2MHz = 0,
  GPIO_Speed_25MHz = 1,
  GPIO_Speed_50MHz = 2,
  GPIO_Speed_100MHz = 3
};
// Two-bit codes as well; the fourth, 3, is reserved in the hardware.
enum GPIOPuPd_TypeDef : uint8_t { GPIO_PuPd_NOPULL = 0, GPIO_PuPd_UP = 1, GPIO_PuPd_DOWN = 2 };

struct GPIO_InitTypeDef {
  uint32_t GPIO_Pin;  // mask of GPIO_Pin_x
  GPIOMode_TypeDef GPIO_Mode;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOOType_TypeDef GPIO_OType;
  GPIOPuPd_TypeDef GPIO_PuPd;
};

// One bit per pin, so masks combine with OR: GPIO_Pin_0 | GPIO_Pin_3 is 0x0009.
constexpr uint16_t GPIO_Pin_0 = 0x0001, GPIO_Pin_1 = 0x0002, GPIO_Pin_2 = 0x0004,
                   GPIO_Pin_3 = 0x0008;
constexpr uint16_t GPIO_Pin_4 = 0x0010, GPIO_Pin_5 = 0x0020, GPIO_Pin_6 = 0x0040,
                   GPIO_Pin_7 = 0x0080;
constexpr uint16_t GPIO_Pin_8 = 0x0100, GPIO_Pin_9 = 0x0200, GPIO_Pin_10 = 0x0400,
                   GPIO_Pin_11 = 0x0800;
constexpr uint16_t GPIO_Pin_12 = 0x1000, GPIO_Pin_13 = 0x2000, GPIO_Pin_14 = 0x4000,
                   GPIO_Pin_15 = 0x8000;
constexpr uint16_t GPIO_Pin_All = 0xFFFF;

// Pin numbers for GPIO_PinAFConfig
constexpr uint8_t GPIO_PinSource0 = 0, GPIO_PinSource1 = 1, GPIO_PinSource2 = 2,
                  GPIO_PinSource3 = 3;
constexpr uint8_t GPIO_PinSource4 = 4, GPIO_PinSource5 = 5, GPIO_PinSource6 = 6,
                  GPIO_PinSource7 = 7;
constexpr uint8_t GPIO_PinSource8 = 8, GPIO_PinSource9 = 9, GPIO_PinSource10 = 10,
                  GPIO_PinSource11 = 11;
constexpr uint8_t GPIO_PinSource12 = 12, GPIO_PinSource13 = 13, GPIO_PinSource14 = 14,
                  GPIO_PinSource15 = 15;

// Alternate functions used on this board
constexpr uint8_t GPIO_AF_SPI3 = 6;
constexpr uint8_t GPIO_AF_USART1 = 7;
// FSMC and SDIO share number 12; the pin itself decides which of them it reaches.
constexpr uint8_t GPIO_AF_FSMC = 12;
constexpr uint8_t GPIO_AF_SDIO = 12;

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct);
// Takes a pin number from 0 to 15, not a mask, so one call covers one pin.
void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
