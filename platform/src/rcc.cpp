/*
 * Switches peripheral bus clocks on and off, and works out the bus frequencies from what the clock
 * registers hold at the moment of the call.
 */
#include "platform/rcc.h"

static void setEnable(reg32& enr, uint32_t mask, FunctionalState state) {
  if (state != DISABLE)
    enr |= mask;
  else
    enr &= ~mask;
}

void RCC_AHB1PeriphClockCmd(uint32_t p, FunctionalState s) { setEnable(RCC->AHB1ENR, p, s); }
void RCC_AHB3PeriphClockCmd(uint32_t p, FunctionalState s) { setEnable(RCC->AHB3ENR, p, s); }
void RCC_APB1PeriphClockCmd(uint32_t p, FunctionalState s) { setEnable(RCC->APB1ENR, p, s); }
void RCC_APB2PeriphClockCmd(uint32_t p, FunctionalState s) { setEnable(RCC->APB2ENR, p, s); }

void RCC_GetClocksFreq(RCC_ClocksTypeDef* c) {
  uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk;
  switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
      sysclk = HSE_VALUE;
      break;
    case RCC_CFGR_SWS_PLL: {
      uint32_t pll = RCC->PLLCFGR;
      uint32_t m = pll & 0x3F, n = (pll >> 6) & 0x1FF, p = (((pll >> 16) & 3) + 1) * 2;
      uint32_t in = (pll & RCC_PLLCFGR_PLLSRC_HSE) ? HSE_VALUE : HSI_VALUE;
      // Dividing by M first keeps the product small: 8 MHz / 8 * 336 / 2 gives 168 MHz. An M of 0
      // yields 0 instead of a division by zero.
      sysclk = m ? in / m * n / p : 0;
      break;
    }
    default:
      sysclk = HSI_VALUE;
  }
  // Indexed by the raw prescaler field; a shift of 0 means undivided. The step from 4 to 6 is
  // deliberate, as there is no divide-by-32: field 12 divides by 64.
  static constexpr uint8_t ahbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  static constexpr uint8_t apbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  c->SYSCLK_Frequency = sysclk;
  c->HCLK_Frequency = sysclk >> ahbShift[(cfgr >> 4) & 0xF];
  c->PCLK1_Frequency = c->HCLK_Frequency >> apbShift[(cfgr >> 10) & 7];
  c->PCLK2_Frequency = c->HCLK_Frequency >> apbShift[(cfgr >> 13) & 7];
}
