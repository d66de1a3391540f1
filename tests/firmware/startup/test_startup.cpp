// The reset entry and the vector table as the PC build compiles them.
#include <gtest/gtest.h>

#include "User/main.h"
#include "User/stm32f4xx_it.h"
#include "board_fixture.h"
#include "cmsis_boot/startup/startup_stm32f4xx.h"
#include "stm32f4xx.h"

namespace {

class StartupTest : public BoardTest {};

TEST_F(StartupTest, ResetRunsMainToItsEndAndStops) {
  try {
    app::resetFirmware();
    FAIL() << "the reset handler returned";
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::MainReturned);
    EXPECT_EQ(s.exception, 0);  // from thread mode
  }
  EXPECT_EQ(board().rcc.sysclk(), 168'000'000u);  // main ran SystemInit
  EXPECT_TRUE(board().scs().enabled(37));
  EXPECT_EQ(board().scs().cpacr() & 0x00F00000u, 0x00F00000u);
}

TEST_F(StartupTest, VectorTableLayout) {
  EXPECT_EQ(g_pfnVectors[0].stack, static_cast<void*>(&pulStack[511]));
  EXPECT_EQ(g_pfnVectors[1].handler, &Reset_Handler);
  const std::pair<int, void (*)()> core[] = {
      {2, NMI_Handler},       {3, HardFault_Handler},  {4, MemManage_Handler},
      {5, BusFault_Handler},  {6, UsageFault_Handler}, {11, SVC_Handler},
      {12, DebugMon_Handler}, {14, PendSV_Handler},    {15, SysTick_Handler}};
  for (auto [i, h] : core) EXPECT_EQ(g_pfnVectors[i].handler, h) << i;
  for (int i : {7, 8, 9, 10, 13}) EXPECT_EQ(g_pfnVectors[i].handler, nullptr) << i;
}

TEST_F(StartupTest, SystemExceptionsReturnFaultsStop) {
  // NMI, SVCall, DebugMonitor, PendSV and SysTick return at once.
  for (auto h : {NMI_Handler, SVC_Handler, DebugMon_Handler, PendSV_Handler, SysTick_Handler}) h();
  const std::pair<void (*)(), sim::StopKind> faults[] = {
      {HardFault_Handler, sim::StopKind::HardFault},
      {MemManage_Handler, sim::StopKind::MemManage},
      {BusFault_Handler, sim::StopKind::BusFault},
      {UsageFault_Handler, sim::StopKind::UsageFault},
      {Default_Handler, sim::StopKind::UnservedInterrupt},
  };
  for (auto [h, kind] : faults) {
    try {
      h();
      ADD_FAILURE() << "fault handler returned";
    } catch (const sim::Stopped& s) {
      EXPECT_EQ(s.kind, kind);
    }
  }
}

TEST_F(StartupTest, MovedVectorTableStopsNamingItsAddressInHex) {
  // The firmware's table is the only one the board knows; a table moved into RAM is a fault.
  NVIC_Configuration();
  SCB->VTOR = 0x20001A00;
  try {
    NVIC->ISPR[1] = 1u << (37 - 32);
    FAIL() << "the interrupt was taken through a moved table";
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::HardFault);
    EXPECT_STREQ(s.what(), "no handler for exception 53 in the vector table at 0x20001A00");
  }
}

}  // namespace
