#pragma once
// Cortex-M4 system control space: system control block and NVIC.
#include <cstddef>

#include "platform/reg.h"

struct SCB_Type {
  reg32 CPUID;    // 0x00
  reg32 ICSR;     // 0x04
  reg32 VTOR;     // 0x08
  reg32 AIRCR;    // 0x0C
  reg32 SCR;      // 0x10
  reg32 CCR;      // 0x14
  reg8 SHP[12];   // 0x18 system handler priorities
  reg32 SHCSR;    // 0x24
  reg32 CFSR;     // 0x28
  reg32 HFSR;     // 0x2C
  reg32 DFSR;     // 0x30
  reg32 MMFAR;    // 0x34
  reg32 BFAR;     // 0x38
  reg32 AFSR;     // 0x3C
  reg32 PFR[2];   // 0x40
  reg32 DFR;      // 0x48
  reg32 ADR;      // 0x4C
  reg32 MMFR[4];  // 0x50
  reg32 ISAR[5];  // 0x60
  reg32 RESERVED0[5];
  reg32 CPACR;  // 0x88
};

struct NVIC_Type {
  reg32 ISER[8];  // 0x000
  reg32 RESERVED0[24];
  reg32 ICER[8];  // 0x080
  reg32 RESERVED1[24];
  reg32 ISPR[8];  // 0x100
  reg32 RESERVED2[24];
  reg32 ICPR[8];  // 0x180
  reg32 RESERVED3[24];
  reg32 IABR[8];  // 0x200
  reg32 RESERVED4[56];
  reg8 IP[240];  // 0x300
  reg32 RESERVED5[644];
  reg32 STIR;  // 0xE00
};

static_assert(offsetof(SCB_Type, CPACR) == 0x88);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

constexpr uint32_t SCS_BASE = 0xE000E000;
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x100;
constexpr uint32_t SCB_BASE = SCS_BASE + 0xD00;
#define SCB PLATFORM_AT(SCB_Type, SCB_BASE)
#define NVIC PLATFORM_AT(NVIC_Type, NVIC_BASE)

constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FA0000;
constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0x00F00000;
constexpr unsigned NVIC_PRIO_BITS = 4;  // implemented priority bits of this chip
