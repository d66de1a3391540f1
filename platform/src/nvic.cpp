#include "platform/nvic.h"

void NVIC_PriorityGroupConfig(uint32_t group) { SCB->AIRCR = SCB_AIRCR_VECTKEY | group; }

void NVIC_Init(const NVIC_InitTypeDef* init) {
  uint32_t ch = init->NVIC_IRQChannel;
  if (init->NVIC_IRQChannelCmd != DISABLE) {
    // Split the implemented priority bits between pre-emption and sub-priority as the
    // grouping says, then place them in the top bits of the priority byte.
    uint32_t preBits = 7 - ((SCB->AIRCR >> 8) & 7);
    if (preBits > NVIC_PRIO_BITS) preBits = NVIC_PRIO_BITS;
    uint32_t subBits = NVIC_PRIO_BITS - preBits;
    uint32_t prio = (uint32_t(init->NVIC_IRQChannelPreemptionPriority) << subBits) |
                    (init->NVIC_IRQChannelSubPriority & ((1u << subBits) - 1));
    NVIC->IP[ch] = uint8_t(prio << (8 - NVIC_PRIO_BITS));
    NVIC->ISER[ch >> 5] = 1u << (ch & 31);
  } else {
    NVIC->ICER[ch >> 5] = 1u << (ch & 31);
  }
}
