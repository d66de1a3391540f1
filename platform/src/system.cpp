#include "platform/system.h"

#include "platform/rcc.h"
#include "regs/core.h"
#include "regs/pwr_flash.h"

namespace {
// PLL from the 8 MHz crystal: 8 / M * N / P = 168 MHz, VCO / Q = 48 MHz.
constexpr uint32_t PLL_M = 8, PLL_N = 336, PLL_P = 2, PLL_Q = 7;
constexpr uint32_t kPllCfgr =
    PLL_M | (PLL_N << 6) | (((PLL_P >> 1) - 1) << 16) | RCC_PLLCFGR_PLLSRC_HSE | (PLL_Q << 24);
static_assert(kPllCfgr == 0x07405408);
constexpr uint32_t kFlashAcr = FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_LATENCY_5WS;
static_assert(kFlashAcr == 0x605);
constexpr uint32_t kVectorTable = 0x08000000;  // start of flash

void SetSysClock() {
  RCC->CR |= RCC_CR_HSEON;
  // The counter is a memory variable like every busy-wait counter of this firmware.
  volatile uint32_t startUpCounter = 0;
  uint32_t hseStatus;
  do {
    hseStatus = RCC->CR & RCC_CR_HSERDY;
    startUpCounter = startUpCounter + 1;
  } while (hseStatus == 0 && startUpCounter != HSE_STARTUP_TIMEOUT);
  // The last poll decides: no extra read of the ready flag.
  if (hseStatus == 0) return;  // no crystal: stay on the internal oscillator

  RCC->APB1ENR |= RCC_APB1ENR_PWREN;
  PWR->CR |= PWR_CR_VOS;  // regulator scale 1 for 168 MHz
  RCC->CFGR |= RCC_CFGR_HPRE_DIV1;
  RCC->CFGR |= RCC_CFGR_PPRE2_DIV2;
  RCC->CFGR |= RCC_CFGR_PPRE1_DIV4;
  RCC->PLLCFGR = kPllCfgr;
  RCC->CR |= RCC_CR_PLLON;
  while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
  }
  FLASH->ACR = kFlashAcr;
  RCC->CFGR &= ~RCC_CFGR_SW;
  RCC->CFGR |= RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}
}  // namespace

extern "C" void SystemInit(void) {
  SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;
  // Known state: internal oscillator on and selected, everything else off.
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR = 0;
  RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->PLLCFGR = RCC_PLLCFGR_RESET;
  RCC->CR &= ~RCC_CR_HSEBYP;
  RCC->CIR = 0;
  SetSysClock();
  SCB->VTOR = kVectorTable;
}
