#pragma once
// Interrupt priorities and channel enables.
#include "platform/irq_list.h"
#include "platform/types.h"
#include "regs/core.h"

// Priority grouping: the AIRCR PRIGROUP field (bits of pre-emption : bits of sub-priority)
constexpr uint32_t NVIC_PriorityGroup_0 = 0x700;  // 0:4
constexpr uint32_t NVIC_PriorityGroup_1 = 0x600;  // 1:3
constexpr uint32_t NVIC_PriorityGroup_2 = 0x500;  // 2:2
constexpr uint32_t NVIC_PriorityGroup_3 = 0x400;  // 3:1
constexpr uint32_t NVIC_PriorityGroup_4 = 0x300;  // 4:0

struct NVIC_InitTypeDef {
  uint8_t NVIC_IRQChannel;
  uint8_t NVIC_IRQChannelPreemptionPriority;
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
};

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct);
