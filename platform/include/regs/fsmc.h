#pragma once
// Flexible static memory controller: the NOR/SRAM bank 1 registers.
#include <cstddef>

#include "platform/reg.h"

// BCR1, BTR1, BCR2, BTR2, ... BCR4, BTR4: region n's control and timing at [2n-2] and [2n-1].
struct FSMC_Bank1_TypeDef {
  reg32 BTCR[8];  // 0x00
};
// Write timing of region n at [2n-2]; the odd slots are reserved.
struct FSMC_Bank1E_TypeDef {
  reg32 BWTR[7];  // 0x104
};
static_assert(sizeof(FSMC_Bank1_TypeDef) == 0x20);
static_assert(offsetof(FSMC_Bank1E_TypeDef, BWTR[6]) == 0x18);

constexpr uint32_t FSMC_R_BASE = 0xA0000000;
constexpr uint32_t FSMC_Bank1_R_BASE = FSMC_R_BASE + 0x000;
constexpr uint32_t FSMC_Bank1E_R_BASE = FSMC_R_BASE + 0x104;
#define FSMC_Bank1 PLATFORM_AT(FSMC_Bank1_TypeDef, FSMC_Bank1_R_BASE)
#define FSMC_Bank1E PLATFORM_AT(FSMC_Bank1E_TypeDef, FSMC_Bank1E_R_BASE)

// FSMC_BCRx
constexpr uint32_t FSMC_BCR_MBKEN = 1u << 0;
constexpr uint32_t FSMC_BCR_MUXEN = 1u << 1;
constexpr uint32_t FSMC_BCR_MTYP = 3u << 2;
constexpr uint32_t FSMC_BCR_MWID = 3u << 4;
constexpr uint32_t FSMC_BCR_FACCEN = 1u << 6;
constexpr uint32_t FSMC_BCR_BURSTEN = 1u << 8;
constexpr uint32_t FSMC_BCR_WAITPOL = 1u << 9;
constexpr uint32_t FSMC_BCR_WRAPMOD = 1u << 10;
constexpr uint32_t FSMC_BCR_WAITCFG = 1u << 11;
constexpr uint32_t FSMC_BCR_WREN = 1u << 12;
constexpr uint32_t FSMC_BCR_WAITEN = 1u << 13;
constexpr uint32_t FSMC_BCR_EXTMOD = 1u << 14;
constexpr uint32_t FSMC_BCR_ASYNCWAIT = 1u << 15;
constexpr uint32_t FSMC_BCR_CBURSTRW = 1u << 19;
// FSMC_BTRx and FSMC_BWTRx field positions
constexpr unsigned FSMC_BTR_ADDSET_Pos = 0;
constexpr unsigned FSMC_BTR_ADDHLD_Pos = 4;
constexpr unsigned FSMC_BTR_DATAST_Pos = 8;
constexpr unsigned FSMC_BTR_BUSTURN_Pos = 16;
constexpr unsigned FSMC_BTR_CLKDIV_Pos = 20;
constexpr unsigned FSMC_BTR_DATLAT_Pos = 24;
constexpr unsigned FSMC_BTR_ACCMOD_Pos = 28;
constexpr uint32_t FSMC_BWTR_RESET = 0x0FFFFFFF;
