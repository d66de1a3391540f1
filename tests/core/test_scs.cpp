// Interrupt priorities as the firmware sets them, and the exception engine that honours them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "User/main.h"
#include "board_fixture.h"
#include "stm32f4xx.h"

namespace {

// A vector table of probes: every slot logs its entry and exit; a slot may run an action.
std::string g_log;
std::array<void (*)(), 98> g_action{};

template <int N>
void probe() {
  g_log += "<" + std::to_string(N - 16);
  if (g_action[N]) g_action[N]();
  g_log += ">";
}

template <int... N>
constexpr std::array<sim::Scs::Handler, 98> makeTable(std::integer_sequence<int, N...>) {
  return {probe<N>...};
}
const auto kProbes = makeTable(std::make_integer_sequence<int, 98>{});

void pend(int irq) { NVIC->ISPR[irq >> 5] = 1u << (irq & 31); }

void configure(uint8_t channel, uint8_t pre, uint8_t sub) {
  NVIC_InitTypeDef init{channel, pre, sub, ENABLE};
  NVIC_Init(&init);
}

class ScsTest : public BoardTest {
 protected:
  void useProbes() {
    g_log.clear();
    g_action.fill(nullptr);
    board().scs().attachVectorTable(kProbes.data(), 98);
  }
};

TEST_F(ScsTest, NvicConfigurationEnablesSdioAndUsart1AtPriorityZero) {
  NVIC_Configuration();
  auto& scs = board().scs();
  EXPECT_EQ(scs.aircrWrites(), 2u);
  EXPECT_EQ(scs.priorityGrouping(), 6u);  // group 1: one pre-emption bit, three sub-priority bits
  for (int irq = 0; irq < sim::Scs::kIrqs; ++irq) {
    bool ours = irq == 37 || irq == 49;
    EXPECT_EQ(scs.enabled(irq), ours) << irq;
    EXPECT_EQ(scs.priority(irq), 0) << irq;
  }
}

TEST_F(ScsTest, AnyOtherPendingChannelStopsInDefaultHandler) {
  for (int irq : {0, 38, 48, 50, 81}) {
    makeBoard({});
    NVIC_Configuration();
    configure(uint8_t(irq), 0, 0);
    try {
      pend(irq);
      FAIL() << "interrupt " << irq << " was not taken";
    } catch (const sim::Stopped& s) {
      EXPECT_EQ(s.kind, sim::StopKind::UnservedInterrupt) << irq;
      EXPECT_EQ(s.exception, 16 + irq);
    }
  }
}

TEST_F(ScsTest, Usart1FirstWhenBothPendingAndNeitherPreemptsTheOther) {
  NVIC_Configuration();
  useProbes();
  NVIC->ISPR[1] = (1u << (37 - 32)) | (1u << (49 - 32));  // both at once
  EXPECT_EQ(g_log, "<37><49>");

  // Raised from inside the other handler, each waits for the running one to return.
  g_log.clear();
  g_action[16 + 37] = [] {
    pend(49);
    g_action[16 + 37] = nullptr;
  };
  g_action[16 + 49] = [] {
    pend(37);
    g_action[16 + 49] = nullptr;
  };
  pend(37);
  EXPECT_EQ(g_log, "<37><49><37>");
}

TEST_F(ScsTest, PreemptionOnlyAcrossGroupPrioritySubPriorityOrdersPending) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  configure(37, 1, 0);
  configure(49, 0, 0);
  configure(50, 1, 0);
  useProbes();
  g_action[16 + 37] = [] {
    pend(49);
    pend(50);
  };
  pend(37);
  EXPECT_EQ(g_log, "<37<49>><50>");  // 49 pre-empts; 50 (same group as 37) tail-chains

  configure(37, 0, 1);
  configure(49, 0, 0);
  g_log.clear();
  g_action[16 + 37] = nullptr;
  NVIC->ISPR[1] = (1u << (37 - 32)) | (1u << (49 - 32));
  EXPECT_EQ(g_log, "<49><37>");  // lower sub-priority value first, whatever the number
}

TEST_F(ScsTest, LevelLineStaysPendingUntilTheDeviceDropsIt) {
  NVIC_Configuration();
  useProbes();
  static int runs;
  runs = 0;
  g_action[16 + 37] = [] {
    if (++runs == 2) sim::Board::current()->scs().setLine(37, false);
  };
  board().scs().setLine(37, true);
  uint32_t cr = RCC->CR;  // the next access takes it
  (void)cr;
  EXPECT_EQ(g_log, "<37><37>");
  EXPECT_FALSE(board().scs().pending(37));
}

// ISER/ICER and ISPR/ICPR each read one bit array, which ones written set or clear (up to
// interrupt 81, the last this chip has); IABR shows the interrupt whose handler runs.
using Image = std::vector<uint32_t>;

// ISER, ICER, ISPR, ICPR and IABR, three words each.
Image nvicBits(sim::Board& b) {
  Image v;
  for (uint32_t reg = 0; reg < 5; ++reg)
    for (uint32_t w = 0; w < 3; ++w) v.push_back(b.read(0xE000E100 + 0x80 * reg + 4 * w, 4));
  return v;
}

TEST_F(ScsTest, SetClearAndActiveRegistersShareTheirBitArrays) {
  auto writeAll = [this](uint32_t reg, uint32_t value) {
    for (uint32_t w = 0; w < 3; ++w) board().write(0xE000E100 + 0x80 * reg + 4 * w, 4, value);
  };
  useProbes();
  static Image inHandler;
  g_action[16 + 37] = [] {
    auto& b = *sim::Board::current();
    b.write(0xE000E200 + 4, 4, 1u << (49 - 32));  // ISPR: 49 pends, not enabled
    inHandler = nvicBits(b);
  };
  std::vector<Image> seen;
  writeAll(0, 0xFFFFFFFF);  // ISER
  seen.push_back(nvicBits(board()));
  writeAll(1, 0x0F0F0F0F);  // ICER
  seen.push_back(nvicBits(board()));
  writeAll(0, 0);  // zeros change nothing
  writeAll(1, 0);
  seen.push_back(nvicBits(board()));
  writeAll(1, 0xFFFFFFFF);
  writeAll(2, 0xFFFFFFFF);  // ISPR: all pending, none enabled
  seen.push_back(nvicBits(board()));
  writeAll(3, 0xFFFF0000);  // ICPR
  seen.push_back(nvicBits(board()));
  board().write(0xE000E100 + 4, 4, 1u << (37 - 32));  // ISER: 37, pending, is taken
  seen.push_back(inHandler);
  seen.push_back(nvicBits(board()));
  const std::vector<Image> expected = {
      {~0u, ~0u, 0x3FFFF, ~0u, ~0u, 0x3FFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xF0F0F0F0, 0xF0F0F0F0, 0xF0F0, 0xF0F0F0F0, 0xF0F0F0F0, 0xF0F0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xF0F0F0F0, 0xF0F0F0F0, 0xF0F0, 0xF0F0F0F0, 0xF0F0F0F0, 0xF0F0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, ~0u, ~0u, 0x3FFFF, ~0u, ~0u, 0x3FFFF, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0},
      {0, 0x20, 0, 0, 0x20, 0, 0xFFFF, 0x2FFDF, 0xFFFF, 0xFFFF, 0x2FFDF, 0xFFFF, 0, 0x20, 0},
      {0, 0x20, 0, 0, 0x20, 0, 0xFFFF, 0x2FFDF, 0xFFFF, 0xFFFF, 0x2FFDF, 0xFFFF, 0, 0, 0},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(g_log, "<37>");
}

TEST_F(ScsTest, WritesWithoutTheKeyLeaveTheGroupingAlone) {
  SCB->AIRCR = 0x00000300;
  EXPECT_EQ(board().scs().priorityGrouping(), 0u);
  EXPECT_EQ(SCB->AIRCR >> 16, 0xFA05u);
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  EXPECT_EQ(board().scs().priorityGrouping(), 6u);
}

TEST_F(ScsTest, UnmappedAccessEndsInHardFault) {
  try {
    uint32_t v = *PLATFORM_AT(reg32, 0x40080000);
    (void)v;
    FAIL();
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::HardFault);
    EXPECT_NE(std::string(s.what()).find("0x40080000"), std::string::npos);
  }
}

}  // namespace
