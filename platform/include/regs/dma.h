/*
 * Lays register structs over the fixed addresses of the two DMA controllers, so a field access
 * through these macros is a bus access. Settings live in a block per stream, while event flags of
 * all streams share the controller's status and clear registers. Code that handles a stream
 * therefore needs both its block and its flag position from dma_isr_shift. The static asserts stop
 * the build if a layout moves.
 */
#pragma once
// DMA controllers: interrupt status and clear registers, and eight streams each.
#include <cstddef>

#include "platform/reg.h"

struct DMA_Stream_TypeDef {
  reg32 CR;    // 0x00
  // Counts data items of the peripheral's width, not bytes, and runs down as the transfer
  // proceeds.
  reg32 NDTR;  // 0x04
  reg32 PAR;   // 0x08
  reg32 M0AR;  // 0x0C
  reg32 M1AR;  // 0x10
  reg32 FCR;   // 0x14
};
static_assert(sizeof(DMA_Stream_TypeDef) == 0x18);
static_assert(offsetof(DMA_Stream_TypeDef, FCR) == 0x14);

struct DMA_TypeDef {
  reg32 LISR;   // 0x00
  reg32 HISR;   // 0x04
  reg32 LIFCR;  // 0x08
  reg32 HIFCR;  // 0x0C
};
static_assert(offsetof(DMA_TypeDef, HIFCR) == 0x0C);

constexpr uint32_t DMA1_BASE = 0x40026000;  // AHB1
constexpr uint32_t DMA2_BASE = 0x40026400;
// Stream blocks start after the four controller registers (0x10 bytes) and are 0x18 apart: stream
// 3 of DMA2 is 0x40026400 + 0x10 + 0x48 = 0x40026458.
constexpr uint32_t dma_stream_base(uint32_t dma, unsigned stream) {
  return dma + 0x10 + 0x18 * stream;
}
static_assert(dma_stream_base(DMA2_BASE, 3) == 0x40026458);

#define DMA1 PLATFORM_AT(DMA_TypeDef, DMA1_BASE)
#define DMA2 PLATFORM_AT(DMA_TypeDef, DMA2_BASE)
#define DMA1_Stream0 PLATFORM_AT(DMA_Stream_TypeDef, dma_stream_base(DMA1_BASE, 0))
#define DMA2_Stream0 PLATFORM_AT(DMA_Stream_TypeDef, dma_stream_base(DMA2_BASE, 0))
#define DMA2_Stream3 PLATFORM_AT(DMA_Stream_TypeDef, dma_stream_base(DMA2_BASE, 3))

// DMA_SxCR
constexpr uint32_t DMA_SxCR_EN = 1u << 0;
constexpr uint32_t DMA_SxCR_DMEIE = 1u << 1;
constexpr uint32_t DMA_SxCR_TEIE = 1u << 2;
constexpr uint32_t DMA_SxCR_HTIE = 1u << 3;
constexpr uint32_t DMA_SxCR_TCIE = 1u << 4;
// When set, the peripheral decides where the transfer ends instead of NDTR.
constexpr uint32_t DMA_SxCR_PFCTRL = 1u << 5;
constexpr uint32_t DMA_SxCR_DIR = 3u << 6;
constexpr uint32_t DMA_SxCR_CIRC = 1u << 8;
constexpr uint32_t DMA_SxCR_PINC = 1u << 9;
constexpr uint32_t DMA_SxCR_MINC = 1u << 10;
constexpr uint32_t DMA_SxCR_PSIZE = 3u << 11;
constexpr uint32_t DMA_SxCR_MSIZE = 3u << 13;
constexpr uint32_t DMA_SxCR_PINCOS = 1u << 15;
constexpr uint32_t DMA_SxCR_PL = 3u << 16;
constexpr uint32_t DMA_SxCR_DBM = 1u << 18;
constexpr uint32_t DMA_SxCR_CT = 1u << 19;
constexpr uint32_t DMA_SxCR_PBURST = 3u << 21;
constexpr uint32_t DMA_SxCR_MBURST = 3u << 23;
constexpr uint32_t DMA_SxCR_CHSEL = 7u << 25;
// DMA_SxFCR
constexpr uint32_t DMA_SxFCR_FTH = 0x3;
constexpr uint32_t DMA_SxFCR_DMDIS = 1u << 2;
constexpr uint32_t DMA_SxFCR_FS = 7u << 3;
constexpr uint32_t DMA_SxFCR_FEIE = 1u << 7;
constexpr uint32_t DMA_SxFCR_RESET = 0x00000021;
// DMA_LISR/HISR: six flag bits per stream, at 0, 6, 16 and 22 for streams 0..3 (4..7 in HISR)
constexpr uint32_t DMA_ISR_FEIF = 1u << 0;
constexpr uint32_t DMA_ISR_DMEIF = 1u << 2;
constexpr uint32_t DMA_ISR_TEIF = 1u << 3;
constexpr uint32_t DMA_ISR_HTIF = 1u << 4;
constexpr uint32_t DMA_ISR_TCIF = 1u << 5;
// Bits 0, 2, 3, 4 and 5; bit 1 of each group carries no flag.
constexpr uint32_t DMA_ISR_STREAM = 0x3D;  // all flags of one stream
// Only the low two bits of the number count, so stream 5 gives 6 just as stream 1 does, and the
// caller must choose between the low and high register. For stream 3, TCIF is bit 22 + 5 = 27.
constexpr unsigned dma_isr_shift(unsigned stream) {
  constexpr unsigned shifts[4] = {0, 6, 16, 22};
  return shifts[stream & 3];
}
