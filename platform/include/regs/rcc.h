/*
 * Maps the reset and clock controller: oscillators, PLL, clock switch, bus prescalers, and the
 * reset and enable bits of each bus. A clock change turns a source on in CR, waits for its ready
 * bit, then selects it in CFGR. A peripheral needs its enable bit set before its registers can be
 * used.
 */
#pragma once
#include <cstddef>

#include "platform/reg.h"

struct RCC_TypeDef {
  reg32 CR;        // 0x00
  reg32 PLLCFGR;   // 0x04
  reg32 CFGR;      // 0x08
  reg32 CIR;       // 0x0C
  reg32 AHB1RSTR;  // 0x10
  reg32 AHB2RSTR;  // 0x14
  reg32 AHB3RSTR;  // 0x18
  // The reserved words fill address gaps; dropping one would shift every register after it.
  reg32 RESERVED0;
  reg32 APB1RSTR;  // 0x20
  reg32 APB2RSTR;  // 0x24
  reg32 RESERVED1[2];
  reg32 AHB1ENR;  // 0x30
  reg32 AHB2ENR;  // 0x34
  reg32 AHB3ENR;  // 0x38
  reg32 RESERVED2;
  reg32 APB1ENR;  // 0x40
  reg32 APB2ENR;  // 0x44
  reg32 RESERVED3[2];
  reg32 AHB1LPENR;  // 0x50
  reg32 AHB2LPENR;  // 0x54
  reg32 AHB3LPENR;  // 0x58
  reg32 RESERVED4;
  reg32 APB1LPENR;  // 0x60
  reg32 APB2LPENR;  // 0x64
  reg32 RESERVED5[2];
  reg32 BDCR;  // 0x70
  reg32 CSR;   // 0x74
  reg32 RESERVED6[2];
  reg32 SSCGR;       // 0x80
  reg32 PLLI2SCFGR;  // 0x84
};
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84);

constexpr uint32_t RCC_BASE = 0x40023800;
#define RCC PLATFORM_AT(RCC_TypeDef, RCC_BASE)

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
// RCC_PLLCFGR
constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010;
// The PLL source can only be changed while the PLL is off.
constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
// RCC_CFGR
constexpr uint32_t RCC_CFGR_SW = 0x3;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2;
// Read-only report of the clock in use, coded like SW but two bits higher: PLL is 2 in SW and 8
// here. Software polls it because a switch is not immediate.
constexpr uint32_t RCC_CFGR_SWS = 0xC;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x4;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x8;
constexpr uint32_t RCC_CFGR_HPRE = 0xF0;
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x00;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x1C00;
// Code 5 in bits 12:10; codes below 4 leave the clock undivided, 4 divides by 2 and 5 by 4.
constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 0x1400;
constexpr uint32_t RCC_CFGR_PPRE2 = 0xE000;
constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x8000;
// RCC_APB1ENR
constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;
