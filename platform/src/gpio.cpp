/*
 * Configures pins, routes alternate functions, and drives or reads pins. Pins are given as bit
 * masks, except in GPIO_PinAFConfig, which takes a pin number.
 */
#include "platform/gpio.h"

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* init) {
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if (!(init->GPIO_Pin & (1u << pin))) continue;
    // Two bits per pin, so pin 5 owns bits 11:10. Clearing first is needed because the OR below
    // cannot remove old bits.
    GPIOx->MODER &= ~(3u << (2 * pin));
    GPIOx->MODER |= uint32_t(init->GPIO_Mode) << (2 * pin);
    // Speed and output type only mean something for driven pins.
    if (init->GPIO_Mode == GPIO_Mode_OUT || init->GPIO_Mode == GPIO_Mode_AF) {
      GPIOx->OSPEEDR &= ~(3u << (2 * pin));
      GPIOx->OSPEEDR |= uint32_t(init->GPIO_Speed) << (2 * pin);
      GPIOx->OTYPER &= ~(1u << pin);
      GPIOx->OTYPER |= uint32_t(init->GPIO_OType) << pin;
    }
    GPIOx->PUPDR &= ~(3u << (2 * pin));
    GPIOx->PUPDR |= uint32_t(init->GPIO_PuPd) << (2 * pin);
  }
}

// Pin 9 gives AFR[1] and shift 4.
void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t source, uint8_t af) {
  uint32_t shift = 4 * (source & 7u);
  reg32& afr = GPIOx->AFR[source >> 3];
  afr &= ~(0xFu << shift);
  afr |= uint32_t(af & 0xF) << shift;
}

// A single BSRR write leaves other pins alone, even if an interrupt changes them meanwhile.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t pins) { GPIOx->BSRR = pins; }
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t pins) { GPIOx->BSRR = uint32_t(pins) << 16; }

// With several pins in the mask, one high pin yields 1.
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t pin) {
  return (GPIOx->IDR & pin) != 0 ? 1 : 0;
}
