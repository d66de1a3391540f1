/*
 * Maps the power controller and the flash interface, with the bits for voltage scaling, flash wait
 * states, prefetch and caches.
 */
#pragma once
#include <cstddef>

#include "platform/reg.h"

struct PWR_TypeDef {
  reg32 CR;   // 0x00
  reg32 CSR;  // 0x04
};
constexpr uint32_t PWR_BASE = 0x40007000;
#define PWR PLATFORM_AT(PWR_TypeDef, PWR_BASE)
constexpr uint32_t PWR_CR_VOS = 1u << 14;

struct FLASH_TypeDef {
  reg32 ACR;      // 0x00
  reg32 KEYR;     // 0x04
  reg32 OPTKEYR;  // 0x08
  reg32 SR;       // 0x0C
  reg32 CR;       // 0x10
  reg32 OPTCR;    // 0x14
};
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14);
constexpr uint32_t FLASH_R_BASE = 0x40023C00;
#define FLASH PLATFORM_AT(FLASH_TypeDef, FLASH_R_BASE)
// Wait states have to be raised before the core clock is, or flash reads can return wrong data.
constexpr uint32_t FLASH_ACR_LATENCY_5WS = 5;
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;
