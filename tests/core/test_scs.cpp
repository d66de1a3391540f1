// Interrupt priorities as the firmware sets them, and the exception engine that honours them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "User/main.h"
#include "board_fixture.h"
#include "run_board.h"
#include "state_round_trip.h"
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

// --- SysTick, the DWT cycle counter and CoreDebug. Accesses go straight to the block (no bus
// cycles), so every count below is the cycles the test itself advanced.
namespace {

constexpr uint32_t kCsr = 0x010, kRvr = 0x014, kCvr = 0x018, kCalib = 0x01C;
constexpr uint32_t kDhcsr = 0xDF0, kDemcr = 0xDFC, kShpr3 = 0xD20, kIcsr = 0xD04;
constexpr uint32_t kEnable = 1, kTickInt = 2, kCpuClock = 4, kCountFlag = 1u << 16;

class SystemBlocksTest : public ScsTest {
 protected:
  sim::Scs& scs() { return board().scs(); }
  uint32_t get(uint32_t offset) { return scs().read(offset, 4); }
  void put(uint32_t offset, uint32_t v) { scs().write(offset, 4, v); }
  uint32_t dwt(uint32_t offset) { return scs().dwt().read(offset, 4); }
  void putDwt(uint32_t offset, uint32_t v) { scs().dwt().write(offset, 4, v); }
};

TEST_F(SystemBlocksTest, RegisterTable) {
  struct Row {
    bool dwtBlock;
    uint32_t offset, reset, afterOnes;  // read at reset, read after writing all ones
  };
  const Row rows[] = {
      {false, kRvr, 0, 0x00FFFFFF},
      {false, kCalib, 0x40005208, 0x40005208},  // 21000: 1 ms of HCLK / 8 at 168 MHz
      {false, kDhcsr, 0, 0},                    // C_DEBUGEN is the debugger's alone
      {false, 0xDF8, 0, 0xFFFFFFFF},            // DCRDR
      {false, kDemcr, 0, 0x010F07F1},
      {true, 0x000, 0x40000000, 0x407F1FFF},  // DWT_CTRL: four comparators
      {true, 0x01C, 0, 0},                    // PCSR
      {true, 0x024, 0, 0x1F},                 // MASK0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.offset);
    auto& target = r.dwtBlock ? scs().dwt() : static_cast<sim::BusTarget&>(scs());
    EXPECT_EQ(target.read(r.offset, 4), r.reset);
    target.write(r.offset, 4, 0xFFFFFFFF);
    EXPECT_EQ(target.read(r.offset, 4), r.afterOnes);
  }
  // Reached through the board's bus at their architectural addresses.
  EXPECT_EQ(board().read(0xE000E01C, 4), 0x40005208u);
  EXPECT_EQ(board().read(0xE0001000, 4) >> 28, 0x4u);
}

// LOAD 3 from a cleared counter: the first tick reloads, then 3, 2, 1, 0 and COUNTFLAG, a
// period of LOAD + 1. A read of CTRL clears the flag; writing VAL clears counter and flag.
TEST_F(SystemBlocksTest, SysTickCountsDownAndSetsCountFlag) {
  put(kRvr, 3);
  put(kCvr, 0x1234);
  EXPECT_EQ(get(kCvr), 0u);
  put(kCsr, kEnable | kCpuClock);
  struct Step {
    uint32_t val;
    bool flag;
  };
  const Step steps[] = {{0, false}, {3, false}, {2, false}, {1, false}, {0, true},
                        {3, false}, {2, false}, {1, false}, {0, true},  {3, false}};
  std::vector<std::pair<uint32_t, bool>> seen, expected;
  for (const Step& s : steps) {
    expected.push_back({s.val, s.flag});
    seen.push_back({get(kCvr), (scs().read(kCsr, 4) & kCountFlag) != 0});
    board().advanceCycles(1);
  }
  EXPECT_EQ(seen, expected);

  board().advanceCycles(10);  // crosses zero twice: the flag stays until read
  EXPECT_EQ(scs().peek(kCsr, 4), kEnable | kCpuClock | kCountFlag);  // a peek leaves it
  EXPECT_EQ(get(kCsr), kEnable | kCpuClock | kCountFlag);
  EXPECT_EQ(get(kCsr), kEnable | kCpuClock);
  board().advanceCycles(4);
  put(kCvr, 7);
  EXPECT_EQ(get(kCvr), 0u);
  EXPECT_EQ(get(kCsr) & kCountFlag, 0u);
  board().advanceCycles(1);
  EXPECT_EQ(get(kCvr), 3u);  // reloaded at the next tick
}

// CLKSOURCE 0 counts HCLK / 8; disabled, the counter holds; LOAD 0 stops after the count to 0.
TEST_F(SystemBlocksTest, SysTickReferenceClockHoldAndLoadZero) {
  put(kRvr, 100);
  put(kCsr, kEnable);
  board().advanceCycles(8 * 11);  // reload, then 10 down
  EXPECT_EQ(get(kCvr), 90u);
  board().advanceCycles(7);
  EXPECT_EQ(get(kCvr), 90u);
  board().advanceCycles(1);
  EXPECT_EQ(get(kCvr), 89u);
  put(kCsr, 0);
  board().advanceCycles(800);
  EXPECT_EQ(get(kCvr), 89u);
  put(kRvr, 0);
  put(kCsr, kEnable | kCpuClock);
  board().advanceCycles(89);
  EXPECT_EQ(get(kCvr), 0u);
  EXPECT_NE(get(kCsr) & kCountFlag, 0u);
  board().advanceCycles(1000);
  EXPECT_EQ(get(kCvr), 0u);
  EXPECT_EQ(get(kCsr) & kCountFlag, 0u);
}

// With TICKINT, each count to zero pends exception 15, taken through the vector table at the
// count's own cycle, also across a change of the CPU clock.
TEST_F(SystemBlocksTest, SysTickInterruptAtEachCountToZero) {
  useProbes();
  std::vector<uint64_t> at;
  static std::vector<uint64_t>* s_at;
  s_at = &at;
  g_action[15] = [] { s_at->push_back(sim::Board::current()->scs().cycles()); };
  uint64_t start = scs().cycles();
  put(kRvr, 999);
  put(kCsr, kEnable | kTickInt | kCpuClock);
  for (int i = 0; i < 25; ++i) board().waitHint(100);
  board().setCpuHz(168'000'000);
  for (int i = 0; i < 25; ++i) board().waitHint(100);
  put(kCsr, kEnable | kCpuClock);  // TICKINT off: no more
  for (int i = 0; i < 30; ++i) board().waitHint(100);
  // Counts to zero at 1000, 2000, ...; each taken after the pass that reaches it.
  std::vector<uint64_t> expected;
  for (uint64_t c = 1000; c <= 5000; c += 1000) expected.push_back(start + c);
  ASSERT_EQ(at.size(), expected.size()) << g_log;
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], expected[i]);
    EXPECT_LT(at[i], expected[i] + 100 + 50);  // within the pass, plus entry and return
  }
  EXPECT_EQ(g_log, "<-1><-1><-1><-1><-1>");
}

// The counter tick by tick with TICKINT: each wrap comes LOAD + 1 ticks after the one before,
// reaching 0 sets COUNTFLAG and pends SysTick once, at that tick; the next tick reloads. A new
// LOAD takes effect at the next reload; a VAL write clears counter and flag, and the tick
// after it reloads without a wrap. Run twice: with CTRL read at every tick (a read clears
// COUNTFLAG and restarts the model's count from there) and only peeked (one long count).
// No vector table: the pends are counted off ICSR, so no handler's cycles move the count.
TEST_F(SystemBlocksTest, SysTickWrapsEveryLoadPlusOneTicks) {
  constexpr uint32_t kPendStSet = 1u << 26, kPendStClr = 1u << 25;
  struct Row {
    uint32_t val;
    bool flag;  // COUNTFLAG as a read of CTRL at this tick shows it
    int pends;  // SysTick pends so far
  };
  // Ticks 1..24; LOAD 2 from the start, 4 after tick 7, VAL written after tick 16.
  const Row expected[] = {
      {2, false, 0}, {1, false, 0}, {0, true, 1},  {2, false, 1}, {1, false, 1}, {0, true, 2},
      {2, false, 2}, {1, false, 2}, {0, true, 3},  {4, false, 3}, {3, false, 3}, {2, false, 3},
      {1, false, 3}, {0, true, 4},  {4, false, 4}, {3, false, 4}, {4, false, 4}, {3, false, 4},
      {2, false, 4}, {1, false, 4}, {0, true, 5},  {4, false, 5}, {3, false, 5}, {2, false, 5},
  };
  for (bool readEachTick : {true, false}) {
    SCOPED_TRACE(readEachTick ? "CTRL read at each tick" : "CTRL only peeked");
    makeBoard({});
    scs().attachVectorTable(nullptr, 0);
    put(kRvr, 2);
    put(kCsr, kEnable | kTickInt | kCpuClock);
    std::vector<std::tuple<uint32_t, bool, int>> seen, want;
    bool flag = false;  // peeked: the flag stays from a wrap until the VAL write
    int pends = 0;
    for (int tick = 1; tick <= int(std::size(expected)); ++tick) {
      board().advanceCycles(1);
      board().service();
      if (get(kIcsr) & kPendStSet) {
        ++pends;
        put(kIcsr, kPendStClr);
      }
      const Row& e = expected[tick - 1];
      flag = readEachTick ? e.flag : flag || e.flag;
      want.push_back({e.val, flag, e.pends});
      uint32_t csr = readEachTick ? get(kCsr) : *scs().peek(kCsr, 4);
      seen.push_back({get(kCvr), (csr & kCountFlag) != 0, pends});
      if (tick == 7) put(kRvr, 4);
      if (tick == 16) {
        put(kCvr, 99);
        flag = false;
      }
    }
    EXPECT_EQ(seen, want);
  }
}

// SysTick's priority is SHPR3's top byte: it waits behind a more urgent interrupt and wins a
// tie, having the lower exception number. ICSR sets and clears its pending bit.
TEST_F(SystemBlocksTest, SysTickPriorityAgainstInterruptsAndIcsr) {
  NVIC_Configuration();  // USART1 and SDIO enabled at priority 0
  useProbes();
  put(kShpr3, 0x10u << 24);
  g_action[16 + 37] = [] { sim::Board::current()->scs().write(0xD04, 4, 1u << 26); };
  pend(37);  // USART1 pends SysTick from its handler: it runs after
  EXPECT_EQ(g_log, "<37><-1>");

  g_log.clear();
  put(kShpr3, 0);
  g_action[16 + 37] = nullptr;
  // Both pending while a handler of the same group runs: SysTick first after it.
  g_action[16 + 49] = [] {
    sim::Scs& in = sim::Board::current()->scs();
    in.write(0xD04, 4, 1u << 26);
    pend(37);
    EXPECT_EQ(in.read(0xD04, 4) & (1u << 26), 1u << 26);
    EXPECT_EQ((in.read(0xD04, 4) >> 12) & 0x1FF, 15u);  // VECTPENDING
  };
  pend(49);
  EXPECT_EQ(g_log, "<49><-1><37>");
  // PENDSTCLR takes a pending SysTick back.
  g_log.clear();
  g_action[16 + 49] = [] {
    sim::Scs& in = sim::Board::current()->scs();
    in.write(0xD04, 4, 1u << 26);
    in.write(0xD04, 4, 1u << 25);
  };
  pend(49);
  EXPECT_EQ(g_log, "<49>");
}

// CYCCNT counts CPU cycles only while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set, and
// keeps what it counted; a write sets it.
TEST_F(SystemBlocksTest, CycleCounterNeedsTrcenaAndCyccntena) {
  struct Step {
    uint32_t demcr, ctrl;
    uint64_t cycles;
    uint32_t after;
  };
  const Step steps[] = {
      {0, 1, 100, 0},                   // CYCCNTENA alone
      {1u << 24, 0, 100, 0},            // TRCENA alone
      {1u << 24, 1, 250, 250},          // both
      {0, 1, 100, 250},                 // TRCENA off: holds
      {1u << 24, 0x40000001, 5, 255},   // on again
      {1u << 24, 0x40000000, 50, 255},  // CYCCNTENA off
  };
  for (const Step& s : steps) {
    put(kDemcr, s.demcr);
    putDwt(0x000, s.ctrl);
    board().advanceCycles(s.cycles);
    EXPECT_EQ(dwt(0x004), s.after) << s.demcr << " " << s.ctrl;
  }
  putDwt(0x004, 0xFFFFFFF0);
  putDwt(0x000, 1);
  board().advanceCycles(0x20);
  EXPECT_EQ(dwt(0x004), 0x10u);  // wraps
  board().setCpuHz(168'000'000);
  board().advanceCycles(168000);
  EXPECT_EQ(dwt(0x004), 0x10u + 168000u);
}

TEST_F(SystemBlocksTest, DhcsrShowsTheDebugger) {
  EXPECT_EQ(board().read(0xE000EDF0, 4), 0u);
  scs().setDebuggerAttached(true);
  EXPECT_EQ(board().read(0xE000EDF0, 4) & 1, 1u);
  board().write(0xE000EDF0, 4, 0xA05F0000);  // the core cannot clear it
  EXPECT_EQ(board().read(0xE000EDF0, 4) & 1, 1u);
  scs().setDebuggerAttached(false);
  EXPECT_EQ(board().read(0xE000EDF0, 4), 0u);
}

// The flash image's own use of them, on the emulated core: CYCCNT over a loop of 1000
// two-cycle passes (and its reads), ten SysTick periods of 1000 cycles slept through with WFI.
TEST(SystemBlocksImage, CycleCounterAndSysTickInterrupts) {
  const std::string elf = std::string(BOARD_IMAGE_DIR) + "/systick.elf";
  if (::access(elf.c_str(), R_OK) != 0) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  EXPECT_EQ(r.out,
            "loop of 1000 passes: 2003 cycles\n"
            "10 ticks in 10040 cycles\n"
            "no debugger\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Saved with a handler active, others pending behind it (one by a line still high), SysTick
// counting (COUNTFLAG kept over a reload written) with its interrupt to come, or with SysTick's
// own handler active, the cycle counter running: the exception engine, the counters and the
// lines go on as in the run that was not interrupted. The engine is driven as an emulated core
// drives it (no vector table: nothing is called).
TEST(ScsState, HandlerActiveOthersPendingCountersRunning) {
  auto wr = [](sim::Stm32f407Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); };
  auto noTable = [](sim::Stm32f407Board& b) { b.scs().attachVectorTable(nullptr, 0); };
  auto setUp = [&](sim::Stm32f407Board& b) {
    noTable(b);
    wr(b, 0xE000ED0C, 0x05FA0000 | 5u << 8);  // AIRCR: two pre-emption bits
    wr(b, 0xE000E400 + 36, 0x40u << 8);       // IPR: interrupt 37 at 0x40
    wr(b, 0xE000E400 + 48, 0x80u << 8);       // 49 at 0x80
    wr(b, 0xE000E400 + 8, 0x40u << 24);       // 11 at 0x40
    wr(b, 0xE000ED20, 0x20u << 24);           // SHPR3: SysTick at 0x20, above them all
    wr(b, 0xE000E100, 1u << 11);
    wr(b, 0xE000E104, 1u << (37 - 32) | 1u << (49 - 32));
    wr(b, 0xE000ED08, 0x08000000);  // VTOR
    wr(b, 0xE000ED88, 0xF << 20);   // CPACR: the FPU
    wr(b, 0xE000EDFC, 1u << 24);    // DEMCR: TRCENA
    wr(b, 0xE0001000, 0x40000001);  // DWT_CTRL: CYCCNTENA
    wr(b, 0xE000E014, 999);         // SysTick: reload, cleared, on the core clock
    wr(b, 0xE000E018, 0);
    wr(b, 0xE000E010, 7);
  };
  const std::pair<const char*, roundtrip::Step> befores[] = {
      {"interrupt 37 active",
       [&](sim::Stm32f407Board& b) {
         setUp(b);
         wr(b, 0xE000E204, 1u << (37 - 32));
         b.scs().enterNext();  // 37 runs
         wr(b, 0xE000E200, 1u << 11);
         b.scs().setLine(49, true);
         b.advanceCycles(1500);
         b.read(0xE000E010, 4);   // COUNTFLAG read and cleared
         b.advanceCycles(1100);   // past the next zero
         wr(b, 0xE000E014, 999);  // COUNTFLAG kept over the reload written
         b.advanceCycles(300);
       }},
      {"SysTick's handler active",
       [&](sim::Stm32f407Board& b) {
         setUp(b);
         b.waitForEvent();
         b.scs().enterNext();
         b.advanceCycles(30);
       }},
  };
  auto after = [&](sim::Stm32f407Board& b) {
    std::string seen = b.scs().takeable() ? "takeable " : "";
    int lines = 0;  // entries of 49 in this run
    auto show = [&] {
      for (uint32_t a : {0xE000ED04u, 0xE000ED24u, 0xE000E018u, 0xE0001004u, 0xE000E300u,
                         0xE000E304u, 0xE000E200u, 0xE000E204u})
        b.read(a, 4);
      seen += std::to_string(b.scs().activeException()) + " ";
    };
    show();
    b.read(0xE000E010, 4);
    b.scs().leave();  // SysTick, when it counts to 0, comes before 11 and 49
    show();
    wr(b, 0xE000E018, 0);  // the counter cleared: its next zero moves
    for (int i = 0; i < 4; ++i) {
      b.waitForEvent();
      while (int e = b.scs().enterNext()) {
        seen += "<" + std::to_string(e);
        if (e == 16 + 49 && ++lines % 2 == 0) b.scs().setLine(49, false);  // taken twice
        show();
        b.scs().leave();
        seen += ">";
      }
    }
    show();
    b.read(0xE000E010, 4);
    return seen + " AIRCR writes " + std::to_string(b.scs().aircrWrites());
  };
  for (const auto& [name, before] : befores) {
    SCOPED_TRACE(name);
    roundtrip::check({before, after, {}, noTable});
  }
}

}  // namespace
