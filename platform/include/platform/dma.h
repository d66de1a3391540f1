#pragma once
// DMA streams: set-up, start and stop, flow control and event flags.
#include "platform/types.h"
#include "regs/dma.h"

struct DMA_InitTypeDef {
  uint32_t DMA_Channel;             // DMA_Channel_x (SxCR CHSEL)
  uint32_t DMA_PeripheralBaseAddr;  // bus address
  uint32_t DMA_Memory0BaseAddr;     // bus address (platform_bus_address of the buffer)
  uint32_t DMA_DIR;                 // DMA_DIR_x (SxCR DIR)
  uint32_t DMA_BufferSize;     // items (SxNDTR); not used when the peripheral is flow controller
  uint32_t DMA_PeripheralInc;  // DMA_PeripheralInc_x (SxCR PINC)
  uint32_t DMA_MemoryInc;      // DMA_MemoryInc_x (SxCR MINC)
  uint32_t DMA_PeripheralDataSize;  // DMA_PeripheralDataSize_x (SxCR PSIZE)
  uint32_t DMA_MemoryDataSize;      // DMA_MemoryDataSize_x (SxCR MSIZE)
  uint32_t DMA_Mode;                // DMA_Mode_x (SxCR CIRC)
  uint32_t DMA_Priority;            // DMA_Priority_x (SxCR PL)
  uint32_t DMA_FIFOMode;            // DMA_FIFOMode_x (SxFCR DMDIS)
  uint32_t DMA_FIFOThreshold;       // DMA_FIFOThreshold_x (SxFCR FTH)
  uint32_t DMA_MemoryBurst;         // DMA_MemoryBurst_x (SxCR MBURST)
  uint32_t DMA_PeripheralBurst;     // DMA_PeripheralBurst_x (SxCR PBURST)
};

constexpr uint32_t DMA_Channel_0 = 0u << 25;
constexpr uint32_t DMA_Channel_1 = 1u << 25;
constexpr uint32_t DMA_Channel_2 = 2u << 25;
constexpr uint32_t DMA_Channel_3 = 3u << 25;
constexpr uint32_t DMA_Channel_4 = 4u << 25;
constexpr uint32_t DMA_Channel_5 = 5u << 25;
constexpr uint32_t DMA_Channel_6 = 6u << 25;
constexpr uint32_t DMA_Channel_7 = 7u << 25;
constexpr uint32_t DMA_DIR_PeripheralToMemory = 0x00;
constexpr uint32_t DMA_DIR_MemoryToPeripheral = 0x40;
constexpr uint32_t DMA_DIR_MemoryToMemory = 0x80;
constexpr uint32_t DMA_PeripheralInc_Disable = 0;
constexpr uint32_t DMA_PeripheralInc_Enable = DMA_SxCR_PINC;
constexpr uint32_t DMA_MemoryInc_Disable = 0;
constexpr uint32_t DMA_MemoryInc_Enable = DMA_SxCR_MINC;
constexpr uint32_t DMA_PeripheralDataSize_Byte = 0u << 11;
constexpr uint32_t DMA_PeripheralDataSize_HalfWord = 1u << 11;
constexpr uint32_t DMA_PeripheralDataSize_Word = 2u << 11;
constexpr uint32_t DMA_MemoryDataSize_Byte = 0u << 13;
constexpr uint32_t DMA_MemoryDataSize_HalfWord = 1u << 13;
constexpr uint32_t DMA_MemoryDataSize_Word = 2u << 13;
constexpr uint32_t DMA_Mode_Normal = 0;
constexpr uint32_t DMA_Mode_Circular = DMA_SxCR_CIRC;
constexpr uint32_t DMA_Priority_Low = 0u << 16;
constexpr uint32_t DMA_Priority_Medium = 1u << 16;
constexpr uint32_t DMA_Priority_High = 2u << 16;
constexpr uint32_t DMA_Priority_VeryHigh = 3u << 16;
constexpr uint32_t DMA_FIFOMode_Disable = 0;  // direct mode
constexpr uint32_t DMA_FIFOMode_Enable = DMA_SxFCR_DMDIS;
constexpr uint32_t DMA_FIFOThreshold_1QuarterFull = 0;
constexpr uint32_t DMA_FIFOThreshold_HalfFull = 1;
constexpr uint32_t DMA_FIFOThreshold_3QuartersFull = 2;
constexpr uint32_t DMA_FIFOThreshold_Full = 3;
constexpr uint32_t DMA_MemoryBurst_Single = 0u << 23;
constexpr uint32_t DMA_MemoryBurst_INC4 = 1u << 23;
constexpr uint32_t DMA_MemoryBurst_INC8 = 2u << 23;
constexpr uint32_t DMA_MemoryBurst_INC16 = 3u << 23;
constexpr uint32_t DMA_PeripheralBurst_Single = 0u << 21;
constexpr uint32_t DMA_PeripheralBurst_INC4 = 1u << 21;
constexpr uint32_t DMA_PeripheralBurst_INC8 = 2u << 21;
constexpr uint32_t DMA_PeripheralBurst_INC16 = 3u << 21;
constexpr uint32_t DMA_FlowCtrl_Memory = 0;
constexpr uint32_t DMA_FlowCtrl_Peripheral = DMA_SxCR_PFCTRL;

// Event flags of one stream: its bits in LISR (streams 0..3) or HISR (4..7, marked by
// kDmaFlagHigh).
constexpr uint32_t kDmaFlagHigh = 1u << 29;
constexpr uint32_t dma_flag(unsigned stream, uint32_t isrBit) {
  return (isrBit << dma_isr_shift(stream)) | (stream >= 4 ? kDmaFlagHigh : 0);
}
constexpr uint32_t DMA_FLAG_FEIF3 = dma_flag(3, DMA_ISR_FEIF);
constexpr uint32_t DMA_FLAG_DMEIF3 = dma_flag(3, DMA_ISR_DMEIF);
constexpr uint32_t DMA_FLAG_TEIF3 = dma_flag(3, DMA_ISR_TEIF);
constexpr uint32_t DMA_FLAG_HTIF3 = dma_flag(3, DMA_ISR_HTIF);
constexpr uint32_t DMA_FLAG_TCIF3 = dma_flag(3, DMA_ISR_TCIF);
static_assert(DMA_FLAG_FEIF3 == 1u << 22 && DMA_FLAG_TCIF3 == 1u << 27);

// Stops the stream and puts its registers and flags back to their reset values.
void DMA_DeInit(DMA_Stream_TypeDef* DMAy_Streamx);
void DMA_Init(DMA_Stream_TypeDef* DMAy_Streamx, const DMA_InitTypeDef* DMA_InitStruct);
void DMA_Cmd(DMA_Stream_TypeDef* DMAy_Streamx, FunctionalState NewState);
void DMA_FlowControllerConfig(DMA_Stream_TypeDef* DMAy_Streamx, uint32_t DMA_FlowCtrl);
FlagStatus DMA_GetFlagStatus(DMA_Stream_TypeDef* DMAy_Streamx, uint32_t DMA_FLAG);
void DMA_ClearFlag(DMA_Stream_TypeDef* DMAy_Streamx, uint32_t DMA_FLAG);
