/*
 * Sets up, starts and stops DMA streams and reads or clears their event flags. Callers pass only a
 * stream pointer; the controller and stream number are worked out from its address. DMA_Init
 * leaves the enable bit as it finds it, so a stream is configured while off and then started with
 * DMA_Cmd.
 */
#include "platform/dma.h"

namespace {

// The CR fields DMA_Init replaces. EN, the interrupt enables and PFCTRL are left out and keep
// their values; CT and DBM are only cleared.
constexpr uint32_t kCrFields = DMA_SxCR_CHSEL | DMA_SxCR_MBURST | DMA_SxCR_PBURST | DMA_SxCR_PL |
                               DMA_SxCR_MSIZE | DMA_SxCR_PSIZE | DMA_SxCR_MINC | DMA_SxCR_PINC |
                               DMA_SxCR_CIRC | DMA_SxCR_DIR | DMA_SxCR_CT | DMA_SxCR_DBM;

// DMA2 lies above DMA1, so an address below DMA2's first stream belongs to DMA1.
DMA_TypeDef* controllerOf(const DMA_Stream_TypeDef* s) {
  return reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(DMA2_Stream0) ? DMA1 : DMA2;
}

// For DMA2_Stream3 the distance from the first block is 0x48, and 0x48 / 0x18 = 3.
unsigned streamNumber(const DMA_Stream_TypeDef* s) {
  uintptr_t first = reinterpret_cast<uintptr_t>(controllerOf(s)) + 0x10;
  return unsigned((reinterpret_cast<uintptr_t>(s) - first) / sizeof(DMA_Stream_TypeDef));
}

}  // namespace

void DMA_DeInit(DMA_Stream_TypeDef* s) {
  s->CR &= ~DMA_SxCR_EN;
  s->CR = 0;
  s->NDTR = 0;
  s->PAR = 0;
  s->M0AR = 0;
  s->M1AR = 0;
  s->FCR = DMA_SxFCR_RESET;
  unsigned n = streamNumber(s);
  DMA_TypeDef* dma = controllerOf(s);
  // Stale flags would otherwise be seen by the next transfer. For stream 5 the mask is 0x3D << 6 =
  // 0xF40, written to HIFCR.
  uint32_t all = DMA_ISR_STREAM << dma_isr_shift(n);
  if (n >= 4)
    dma->HIFCR = all;
  else
    dma->LIFCR = all;
}

// The stream must be off, as the hardware protects these settings while EN is set.
void DMA_Init(DMA_Stream_TypeDef* s, const DMA_InitTypeDef* init) {
  s->CR = (s->CR & ~kCrFields) | init->DMA_Channel | init->DMA_DIR | init->DMA_PeripheralInc |
          init->DMA_MemoryInc | init->DMA_PeripheralDataSize | init->DMA_MemoryDataSize |
          init->DMA_Mode | init->DMA_Priority | init->DMA_MemoryBurst | init->DMA_PeripheralBurst;
  s->FCR =
      (s->FCR & ~(DMA_SxFCR_DMDIS | DMA_SxFCR_FTH)) | init->DMA_FIFOMode | init->DMA_FIFOThreshold;
  s->NDTR = init->DMA_BufferSize;
  s->PAR = init->DMA_PeripheralBaseAddr;
  s->M0AR = init->DMA_Memory0BaseAddr;
}

void DMA_Cmd(DMA_Stream_TypeDef* s, FunctionalState state) {
  if (state != DISABLE)
    s->CR |= DMA_SxCR_EN;
  else
    s->CR &= ~DMA_SxCR_EN;
}

void DMA_FlowControllerConfig(DMA_Stream_TypeDef* s, uint32_t flowCtrl) {
  if (flowCtrl != DMA_FlowCtrl_Memory)
    s->CR |= DMA_SxCR_PFCTRL;
  else
    s->CR &= ~DMA_SxCR_PFCTRL;
}

// The marker bit kDmaFlagHigh picks the register and is removed before the test. The stream
// pointer selects only the controller; with several flags, one being set is enough.
FlagStatus DMA_GetFlagStatus(DMA_Stream_TypeDef* s, uint32_t flag) {
  DMA_TypeDef* dma = controllerOf(s);
  uint32_t isr = (flag & kDmaFlagHigh) ? dma->HISR : dma->LISR;
  return (isr & flag & ~kDmaFlagHigh) != 0 ? SET : RESET;
}

// Writing ones clears just those flags, so other streams keep theirs without a read first.
void DMA_ClearFlag(DMA_Stream_TypeDef* s, uint32_t flag) {
  DMA_TypeDef* dma = controllerOf(s);
  if (flag & kDmaFlagHigh)
    dma->HIFCR = flag & ~kDmaFlagHigh;
  else
    dma->LIFCR = flag;
}
