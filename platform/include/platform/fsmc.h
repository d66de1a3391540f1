#pragma once
// External memory controller, NOR/SRAM banks: region set-up and enable.
#include "platform/types.h"
#include "regs/fsmc.h"

// Region numbers are the BTCR index of the region's control register.
constexpr uint32_t FSMC_Bank1_NORSRAM1 = 0;
constexpr uint32_t FSMC_Bank1_NORSRAM2 = 2;
constexpr uint32_t FSMC_Bank1_NORSRAM3 = 4;
constexpr uint32_t FSMC_Bank1_NORSRAM4 = 6;

// Field values are the bits they set in FSMC_BCRx.
constexpr uint32_t FSMC_DataAddressMux_Disable = 0, FSMC_DataAddressMux_Enable = FSMC_BCR_MUXEN;
constexpr uint32_t FSMC_MemoryType_SRAM = 0x0, FSMC_MemoryType_PSRAM = 0x4,
                   FSMC_MemoryType_NOR = 0x8;
constexpr uint32_t FSMC_MemoryDataWidth_8b = 0x00, FSMC_MemoryDataWidth_16b = 0x10;
constexpr uint32_t FSMC_BurstAccessMode_Disable = 0, FSMC_BurstAccessMode_Enable = FSMC_BCR_BURSTEN;
constexpr uint32_t FSMC_AsynchronousWait_Disable = 0,
                   FSMC_AsynchronousWait_Enable = FSMC_BCR_ASYNCWAIT;
constexpr uint32_t FSMC_WaitSignalPolarity_Low = 0, FSMC_WaitSignalPolarity_High = FSMC_BCR_WAITPOL;
constexpr uint32_t FSMC_WrapMode_Disable = 0, FSMC_WrapMode_Enable = FSMC_BCR_WRAPMOD;
constexpr uint32_t FSMC_WaitSignalActive_BeforeWaitState = 0;
constexpr uint32_t FSMC_WaitSignalActive_DuringWaitState = FSMC_BCR_WAITCFG;
constexpr uint32_t FSMC_WriteOperation_Disable = 0, FSMC_WriteOperation_Enable = FSMC_BCR_WREN;
constexpr uint32_t FSMC_WaitSignal_Disable = 0, FSMC_WaitSignal_Enable = FSMC_BCR_WAITEN;
constexpr uint32_t FSMC_ExtendedMode_Disable = 0, FSMC_ExtendedMode_Enable = FSMC_BCR_EXTMOD;
constexpr uint32_t FSMC_WriteBurst_Disable = 0, FSMC_WriteBurst_Enable = FSMC_BCR_CBURSTRW;
// Access modes as they sit in ACCMOD of FSMC_BTRx.
constexpr uint32_t FSMC_AccessMode_A = 0u << FSMC_BTR_ACCMOD_Pos;
constexpr uint32_t FSMC_AccessMode_B = 1u << FSMC_BTR_ACCMOD_Pos;
constexpr uint32_t FSMC_AccessMode_C = 2u << FSMC_BTR_ACCMOD_Pos;
constexpr uint32_t FSMC_AccessMode_D = 3u << FSMC_BTR_ACCMOD_Pos;

// Durations in HCLK cycles.
struct FSMC_NORSRAMTimingInitTypeDef {
  uint32_t FSMC_AddressSetupTime;
  uint32_t FSMC_AddressHoldTime;
  uint32_t FSMC_DataSetupTime;
  uint32_t FSMC_BusTurnAroundDuration;
  uint32_t FSMC_CLKDivision;
  uint32_t FSMC_DataLatency;
  uint32_t FSMC_AccessMode;
};

struct FSMC_NORSRAMInitTypeDef {
  uint32_t FSMC_Bank;
  uint32_t FSMC_DataAddressMux;
  uint32_t FSMC_MemoryType;
  uint32_t FSMC_MemoryDataWidth;
  uint32_t FSMC_BurstAccessMode;
  uint32_t FSMC_AsynchronousWait;
  uint32_t FSMC_WaitSignalPolarity;
  uint32_t FSMC_WrapMode;
  uint32_t FSMC_WaitSignalActive;
  uint32_t FSMC_WriteOperation;
  uint32_t FSMC_WaitSignal;
  uint32_t FSMC_ExtendedMode;
  uint32_t FSMC_WriteBurst;
  FSMC_NORSRAMTimingInitTypeDef* FSMC_ReadWriteTimingStruct;
  FSMC_NORSRAMTimingInitTypeDef* FSMC_WriteTimingStruct;  // used only in extended mode
};

// Writes the region's control and timing registers; the region stays disabled.
void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct);
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);
