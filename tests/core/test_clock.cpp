// The clock tree after SystemInit, with and without the crystal.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kRccCr = RCC_BASE + 0x00;

class ClockTest : public BoardTest {};

TEST_F(ClockTest, CrystalGives168MHzTree) {
  SystemInit();
  auto& rcc = board().rcc;
  EXPECT_EQ(rcc.sysclk(), 168'000'000u);
  EXPECT_EQ(rcc.hclk(), 168'000'000u);
  EXPECT_EQ(rcc.pclk2(), 84'000'000u);
  EXPECT_EQ(rcc.pclk1(), 42'000'000u);
  EXPECT_EQ(rcc.pll48(), 48'000'000u);
  EXPECT_EQ(board().cpuHz(), 168'000'000u);
  EXPECT_EQ(rcc.at(sim::Rcc::PLLCFGR), 0x07405408u);
  EXPECT_EQ(board().flash.at(sim::FlashInterface::ACR), 0x605u);
  EXPECT_EQ(board().scs().vtor(), 0x08000000u);
  EXPECT_EQ(board().scs().cpacr() & 0x00F00000u, 0x00F00000u);
  EXPECT_TRUE(board().pwr.at(sim::Pwr::CR) & sim::Pwr::VOS);
  EXPECT_TRUE(rcc.clockEnabled(sim::Rcc::APB1ENR, 1u << 28));  // PWREN

  // The driver-side query reads the same tree back from the registers.
  RCC_ClocksTypeDef c;
  RCC_GetClocksFreq(&c);
  EXPECT_EQ(c.SYSCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.HCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.PCLK1_Frequency, 42'000'000u);
  EXPECT_EQ(c.PCLK2_Frequency, 84'000'000u);
}

TEST_F(ClockTest, NoCrystalStaysOnInternalOscillatorAfter1280Polls) {
  makeBoard({.crystal = false});
  size_t firstPoll = 0;
  bool hseOnSeen = false;
  board().observe([&](const sim::Access& a) {
    if (a.addr == kRccCr && a.write && (a.value & RCC_CR_HSEON) && !hseOnSeen) {
      hseOnSeen = true;
      firstPoll = accesses().size();
    }
  });
  SystemInit();
  ASSERT_TRUE(hseOnSeen);
  size_t polls = 0;
  for (size_t i = firstPoll; i < accesses().size(); ++i)
    polls += accesses()[i].addr == kRccCr && !accesses()[i].write;
  EXPECT_EQ(polls, 1280u);

  auto& rcc = board().rcc;
  EXPECT_EQ(rcc.sysclk(), 16'000'000u);
  EXPECT_EQ(rcc.hclk(), 16'000'000u);
  EXPECT_EQ(rcc.pclk1(), 16'000'000u);
  EXPECT_EQ(rcc.pclk2(), 16'000'000u);
  EXPECT_EQ(rcc.pll48(), 0u);
  EXPECT_FALSE(rcc.pllReady());
  EXPECT_TRUE(rcc.at(sim::Rcc::CR) & RCC_CR_HSEON);
  EXPECT_FALSE(rcc.at(sim::Rcc::CR) & RCC_CR_PLLON);
  EXPECT_EQ(rcc.at(sim::Rcc::CFGR), 0u);
  EXPECT_EQ(board().flash.at(sim::FlashInterface::ACR), 0u);  // reset latency
  EXPECT_EQ(board().scs().vtor(), 0x08000000u);

  RCC_ClocksTypeDef c;
  RCC_GetClocksFreq(&c);
  EXPECT_EQ(c.SYSCLK_Frequency, 16'000'000u);
  EXPECT_EQ(c.PCLK2_Frequency, 16'000'000u);
}

TEST_F(ClockTest, SwitchWaitsForTheSelectedSource) {
  // Selecting the PLL before it has locked leaves the system on the internal oscillator.
  RCC->PLLCFGR = 0x07405408;
  RCC->CR |= RCC_CR_HSEON;
  RCC->CFGR = RCC_CFGR_SW_PLL;
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 0u);
  EXPECT_EQ(board().rcc.sysclk(), 16'000'000u);
  RCC->CR |= RCC_CR_PLLON;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
  EXPECT_EQ(board().rcc.sysclk(), 168'000'000u);
  EXPECT_TRUE(board().rcc.hseReady());
}

}  // namespace
