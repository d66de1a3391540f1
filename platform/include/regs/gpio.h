/*
 * Maps GPIO ports A to G, whose identical register blocks sit 0x400 apart; port G, for example, is
 * at 0x40021800.
 */
#pragma once
#include <cstddef>

#include "platform/reg.h"

struct GPIO_TypeDef {
  reg32 MODER;    // 0x00
  reg32 OTYPER;   // 0x04
  reg32 OSPEEDR;  // 0x08
  reg32 PUPDR;    // 0x0C
  reg32 IDR;      // 0x10
  reg32 ODR;      // 0x14
  // Zero bits in a write change nothing, so pins can be switched without reading ODR first.
  reg32 BSRR;     // 0x18: bits 15:0 set, bits 31:16 reset
  reg32 LCKR;     // 0x1C
  // Four bits per pin, eight pins per register: pin 9 uses bits 7:4 of AFR[1].
  reg32 AFR[2];   // 0x20 low pins, 0x24 high pins
};
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);

constexpr uint32_t GPIOA_BASE = 0x40020000;
constexpr uint32_t GPIO_PORT_STRIDE = 0x400;
#define GPIOA PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 0 * GPIO_PORT_STRIDE)
#define GPIOB PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 1 * GPIO_PORT_STRIDE)
#define GPIOC PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 2 * GPIO_PORT_STRIDE)
#define GPIOD PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 3 * GPIO_PORT_STRIDE)
#define GPIOE PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 4 * GPIO_PORT_STRIDE)
#define GPIOF PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 5 * GPIO_PORT_STRIDE)
#define GPIOG PLATFORM_AT(GPIO_TypeDef, GPIOA_BASE + 6 * GPIO_PORT_STRIDE)
