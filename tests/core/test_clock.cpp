// The clock tree after SystemInit, with and without the crystal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "state_round_trip.h"
#include "platform/core.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kRccCr = RCC_BASE + 0x00;

class ClockTest : public BoardTest {};

// ---- SystemInit as bus traffic

// One step of register traffic: a write, a single read, or a poll (reads of one register
// repeated until the last shows `value`).
struct Step {
  char op;  // 'W', 'R', 'P'
  uint32_t addr, value;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << s.op << " 0x" << std::hex << s.addr << " = 0x" << s.value << std::dec;
}

std::vector<Step> steps(const std::vector<sim::Access>& accesses) {
  std::vector<Step> out;
  for (const auto& a : accesses) {
    Step s{a.write ? 'W' : 'R', a.addr, a.value};
    if (!a.write && !out.empty() && out.back().op != 'W' && out.back().addr == a.addr) {
      out.back() = {'P', a.addr, a.value};
      continue;
    }
    out.push_back(s);
  }
  return out;
}

constexpr uint32_t kCpacr = 0xE000ED88, kVtor = 0xE000ED08;
constexpr uint32_t kCfgr = RCC_BASE + 0x08, kPllcfgr = RCC_BASE + 0x04, kCir = RCC_BASE + 0x0C;
constexpr uint32_t kApb1enr = RCC_BASE + 0x40, kPwrCr = 0x40007000, kFlashAcr = 0x40023C00;

// The clock set-up with the crystal fitted, register by register from reset.
const std::vector<Step> kSystemInit = {
    // CPACR |= CP10, CP11 full access
    {'R', kCpacr, 0x00000000},
    {'W', kCpacr, 0x00F00000},
    // known state: HSION; CFGR = 0; HSEON, CSSON, PLLON off; PLLCFGR reset value; HSEBYP off; CIR =
    // 0
    {'R', kRccCr, 0x00000083},
    {'W', kRccCr, 0x00000083},
    {'W', kCfgr, 0x00000000},
    {'R', kRccCr, 0x00000083},
    {'W', kRccCr, 0x00000083},
    {'W', kPllcfgr, 0x24003010},
    {'R', kRccCr, 0x00000083},
    {'W', kRccCr, 0x00000083},
    {'W', kCir, 0x00000000},
    // HSEON, then HSERDY polled
    {'R', kRccCr, 0x00000083},
    {'W', kRccCr, 0x00010083},
    {'P', kRccCr, 0x00030083},
    // PWREN, VOS scale 1
    {'R', kApb1enr, 0x00000000},
    {'W', kApb1enr, 0x10000000},
    {'R', kPwrCr, 0x00004000},
    {'W', kPwrCr, 0x00004000},
    // AHB /1, APB2 /2, APB1 /4
    {'R', kCfgr, 0x00000000},
    {'W', kCfgr, 0x00000000},
    {'R', kCfgr, 0x00000000},
    {'W', kCfgr, 0x00008000},
    {'R', kCfgr, 0x00008000},
    {'W', kCfgr, 0x00009400},
    // PLL: HSE, M 8, N 336, P 2, Q 7; on, PLLRDY polled
    {'W', kPllcfgr, 0x07405408},
    {'R', kRccCr, 0x00030083},
    {'W', kRccCr, 0x01030083},
    {'P', kRccCr, 0x03030083},
    // 5 wait states, caches on: before the switch
    {'W', kFlashAcr, 0x00000605},
    // SW = PLL, SWS polled
    {'R', kCfgr, 0x00009400},
    {'W', kCfgr, 0x00009400},
    {'R', kCfgr, 0x00009400},
    {'W', kCfgr, 0x00009402},
    {'R', kCfgr, 0x0000940A},
    // vector table at the start of flash
    {'W', kVtor, 0x08000000},
};

// Plays `seq` on the board as the firmware would, polls reading until they show their value.
void replay(sim::Board& b, const std::vector<Step>& seq) {
  for (const auto& s : seq) {
    if (s.op == 'W') {
      b.write(s.addr, 4, s.value);
    } else if (s.op == 'R') {
      b.read(s.addr, 4);
    } else {
      int reads = 0;
      while (b.read(s.addr, 4) != s.value && ++reads < 100000) {
      }
      if (reads == 100000) ADD_FAILURE() << "never came: " << s;
    }
  }
}

TEST_F(ClockTest, CrystalGives168MHzTree) {
  SystemInit();
  EXPECT_EQ(steps(accesses()), kSystemInit);

  auto& rcc = board().rcc;
  EXPECT_EQ(rcc.sysclk(), 168'000'000u);
  EXPECT_EQ(rcc.hclk(), 168'000'000u);
  EXPECT_EQ(rcc.pclk2(), 84'000'000u);
  EXPECT_EQ(rcc.pclk1(), 42'000'000u);
  EXPECT_EQ(rcc.pll48(), 48'000'000u);
  EXPECT_EQ(board().cpuHz(), 168'000'000u);

  // The driver-side query reads the same tree back from the registers.
  RCC_ClocksTypeDef c;
  RCC_GetClocksFreq(&c);
  EXPECT_EQ(c.SYSCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.HCLK_Frequency, 168'000'000u);
  EXPECT_EQ(c.PCLK1_Frequency, 42'000'000u);
  EXPECT_EQ(c.PCLK2_Frequency, 84'000'000u);
}

TEST_F(ClockTest, TooFewWaitStatesForTheClockIsAHardFault) {
  // Each wait state covers 30 MHz of HCLK.
  for (auto [hz, ws] :
       {std::pair<uint64_t, unsigned>{30'000'000, 0}, {30'000'001, 1}, {168'000'000, 5}})
    EXPECT_EQ(sim::FlashInterface::waitStatesFor(hz), ws) << hz;

  const Step acr = {'W', kFlashAcr, 0x605}, switchToPll = {'W', kCfgr, 0x9402};
  // The firmware's sequence, edited at its ACR write.
  auto seq = [&](auto edit) {
    std::vector<Step> v = kSystemInit;
    edit(v, std::find(v.begin(), v.end(), acr));
    return v;
  };
  const struct {
    const char* name;
    std::vector<Step> seq;
    Step faultsAt;  // the last step made; none when the sequence runs through
    std::string latency;
  } cases[] = {
      {"as the firmware does it", kSystemInit, {}, ""},
      {"without the ACR write", seq([](auto& v, auto at) { v.erase(at); }), switchToPll, "0"},
      {"with 4 wait states", seq([](auto&, auto at) { at->value = 0x604; }), switchToPll, "4"},
      {"lowered after the switch",
       seq([](auto& v, auto) {
         v.push_back({'W', kFlashAcr, 0x604});
       }),
       {'W', kFlashAcr, 0x604},
       "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeBoard({});
    try {
      replay(board(), c.seq);
      EXPECT_EQ(c.faultsAt.op, 0) << "no fault";
      EXPECT_EQ(board().cpuHz(), 168'000'000u);
    } catch (const sim::Stopped& s) {
      ASSERT_NE(c.faultsAt.op, 0) << s.what();
      EXPECT_EQ(s.kind, sim::StopKind::HardFault);
      EXPECT_EQ(
          std::string(s.what()),
          "FLASH: instruction fetch at HCLK 168 MHz needs 5 wait states, FLASH_ACR LATENCY holds " +
              c.latency);
      EXPECT_EQ(steps(accesses()).back(), c.faultsAt);
    }
  }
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
  FLASH->ACR = 0x605;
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

TEST_F(ClockTest, PllWithoutInputDividerGivesNoClock) {
  RCC->PLLCFGR = 0x07005400;  // from HSI, M = 0: not a setting the PLL works with
  RCC->CR |= RCC_CR_PLLON;
  while (!(RCC->CR & RCC_CR_PLLRDY)) {
  }
  EXPECT_EQ(board().rcc.pll48(), 0u);
}

// ---- the wait hint: board time as if the board looked after every pass

constexpr uint32_t kPass = 7;  // cycles per pass, as the firmware's loops count them
using Log = std::vector<std::pair<std::string, sim::Femtos>>;

// One pass the way the board has always taken it, from its public calls: the cycles, then
// due events and takeable interrupts.
void lookingPass(sim::Board& b) {
  b.advanceCycles(kPass);
  if (b.now() >= b.events().nextTime() || b.scs().takeable()) b.service();
}

// A scenario runs `passes(n)` for its loops; it is run once with the inline hint and once
// with the looking pass, and both must leave the same log and the same clock.
using Passes = std::function<void(int)>;

class HintTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board().setCpuHz(168'000'000);  // femtoseconds per cycle not a round number
    start_ = board().now();
    pass_ = kPass * sim::fsPerCycle(168'000'000);
  }
  void note(const std::string& what) { log_.push_back({what, board().now()}); }
  void at(sim::Femtos t, const std::string& what, std::function<void()> then = {}) {
    board().events().schedule(t, [this, what, then] {
      note(what);
      if (then) then();
    });
  }
  sim::Femtos afterPasses(int n, sim::Femtos extra = 0) const {
    return start_ + sim::Femtos(n) * pass_ + extra;
  }

  // The log and the final clock of `scenario` with the inline hint; checked against the
  // looking pass on a fresh board.
  Log run(const std::function<void(const Passes&)>& scenario) {
    Passes looking = [this](int n) {
      for (int i = 0; i < n; ++i) lookingPass(board());
    };
    Passes inlined = [](int n) {
      for (int i = 0; i < n; ++i) platform_wait_hint(kPass);
    };
    scenario(looking);
    Log reference = log_;
    sim::Femtos referenceEnd = board().now();
    SetUp();
    log_.clear();
    scenario(inlined);
    EXPECT_EQ(log_, reference) << "the inline hint saw the board differently";
    EXPECT_EQ(board().now(), referenceEnd);
    return log_;
  }

  sim::Femtos start_ = 0, pass_ = 0;
  Log log_;
};

TEST_F(HintTest, EachEventRunsAtThePassThatReachesIt) {
  Log log = run([&](const Passes& passes) {
    at(afterPasses(1), "on a pass's end");
    at(afterPasses(10, 1), "just after one");
    at(afterPasses(10, 2), "same pass, later");
    at(afterPasses(1000) - 1, "just before one");
    at(afterPasses(5000), "schedules one", [this] { at(board().now() + 1, "from an event"); });
    passes(3000);
    note("between loops");                          // read while the budget is half used
    at(board().now() + 3 * pass_, "from outside");  // nearer than the budget's end
    passes(3000);
    note("end");
  });
  const Log expected = {
      {"on a pass's end", afterPasses(1)},
      {"just after one", afterPasses(11)},
      {"same pass, later", afterPasses(11)},
      {"just before one", afterPasses(1000)},
      {"between loops", afterPasses(3000)},
      {"from outside", afterPasses(3003)},
      {"schedules one", afterPasses(5000)},
      {"from an event", afterPasses(5001)},
      {"end", afterPasses(6000)},
  };
  EXPECT_EQ(log, expected);
}

TEST_F(HintTest, BusAccessesAndTheTimeLimitSeeTheExactClock) {
  const sim::Femtos ahbWrite = 2 * sim::fsPerCycle(168'000'000);  // GPIO sits on the AHB
  std::vector<sim::Access> seen;
  Log log = run([&](const Passes& passes) {
    record(false);
    board().setTimeLimit(afterPasses(900, 1));
    passes(500);
    record(true);
    GPIOD->ODR = 1;
    record(false);
    seen = accesses();
    try {
      passes(1000);
      note("not stopped");
    } catch (const sim::Stopped& s) {
      log_.push_back({"stopped", s.at});
    }
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at, afterPasses(500, ahbWrite));
  // The limit falls 400 passes less the write's cost after it: the 400th pass reaches it.
  EXPECT_EQ(log, (Log{{"stopped", afterPasses(900, ahbWrite)}}));
}

std::function<void()> g_handler;
void probeHandler() {
  if (g_handler) g_handler();
}

TEST_F(HintTest, InterruptsAreTakenAtThePassWhereTheyBecomeTakeable) {
  static constexpr int kIrq = 37;  // USART1
  std::array<sim::Scs::Handler, 16 + sim::Scs::kIrqs> table{};
  table[16 + kIrq] = probeHandler;
  const sim::Femtos stack = 12 * sim::fsPerCycle(168'000'000),
                    unstack = 10 * sim::fsPerCycle(168'000'000);
  const Passes* loop = nullptr;
  g_handler = [&] {
    note("handler");
    (*loop)(100);  // a delay inside the handler, across an event
    note("handler returns");
  };
  Log log = run([&](const Passes& passes) {
    loop = &passes;
    board().scs().attachVectorTable(table.data(), int(table.size()));
    NVIC->ISER[kIrq / 32] = 1u << (kIrq % 32);
    start_ = board().now();
    at(afterPasses(50, 3), "raise", [this] { board().scs().setPending(kIrq); });
    at(afterPasses(91, stack), "during the handler");
    passes(300);
    board().scs().setPending(kIrq);  // pended from outside the board: taken at the next pass
    passes(300);
    note("end");
  });
  g_handler = nullptr;
  const Log expected = {
      {"raise", afterPasses(51)},
      {"handler", afterPasses(51, stack)},
      {"during the handler", afterPasses(91, stack)},
      {"handler returns", afterPasses(151, stack)},
      {"handler", afterPasses(401, 2 * stack + unstack)},
      {"handler returns", afterPasses(501, 2 * stack + unstack)},
      {"end", afterPasses(800, 2 * stack + 2 * unstack)},
  };
  EXPECT_EQ(log, expected);
}

// Saved while the crystal starts, while the PLL locks, and while it locks on a crystal then
// switched off: the oscillators, the clock switch and what they tell the board (the CPU
// clock, the buses' costs) go on as in the run that was not interrupted.
TEST(RccState, OscillatorsStarting) {
  auto wr = [](sim::Stm32f407Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); };
  constexpr uint32_t kCfgr = RCC_BASE + 0x08, kPllcfgr = RCC_BASE + 0x04;
  // M 8, N 336, P 2 on the crystal: 168 MHz; AHB / 1, APB1 / 4, APB2 / 2.
  constexpr uint32_t kPll = 8 | 336u << 6 | RCC_PLLCFGR_PLLSRC_HSE | 7u << 24;
  auto start = [&](sim::Stm32f407Board& b, bool pll) {
    wr(b, 0xE000EDFC, 1u << 24);  // the cycle counter runs: DEMCR TRCENA, DWT_CTRL CYCCNTENA
    wr(b, 0xE0001000, 0x40000001);
    wr(b, 0x40023C00, 5);  // FLASH_ACR: five wait states
    wr(b, kCfgr, 5u << 10 | 4u << 13);
    wr(b, kPllcfgr, kPll);
    wr(b, kRccCr, b.read(kRccCr, 4) | RCC_CR_HSEON);
    if (pll) {
      b.advanceTo(b.now() + 60 * sim::kFsPerMicro);
      b.read(kRccCr, 4);  // the crystal runs
      wr(b, kRccCr, b.read(kRccCr, 4) | RCC_CR_PLLON);
    }
    b.advanceTo(b.now() + 30 * sim::kFsPerMicro);
    wr(b, kCfgr, b.read(kCfgr, 4) | RCC_CFGR_SW_PLL);  // switches once the PLL is there
  };
  auto on = [&](sim::Stm32f407Board& b) {
    for (int i = 0; i < 200; ++i) b.read(kRccCr, 4);  // 200 polls: the start-ups end
    wr(b, kRccCr, b.read(kRccCr, 4) | RCC_CR_PLLON);
    for (int i = 0; i < 2000; ++i) b.read(kCfgr, 4);
    b.read(0xE0001004, 4);  // CYCCNT: cycles at each rate the clock ran
    return std::to_string(b.rcc.hclk()) + " " + std::to_string(b.cpuHz());
  };
  struct Case {
    const char* name;
    roundtrip::Step before;
    roundtrip::Run after;
  };
  const Case cases[] = {
      {"the crystal starting", [&](sim::Stm32f407Board& b) { start(b, false); }, on},
      {"the PLL locking", [&](sim::Stm32f407Board& b) { start(b, true); }, on},
      {"the PLL locking, its crystal switched off", [&](sim::Stm32f407Board& b) { start(b, true); },
       [&](sim::Stm32f407Board& b) {
         wr(b, kRccCr, b.read(kRccCr, 4) & ~RCC_CR_HSEON);  // the PLL cannot lock now
         return on(b);
       }},
      {"the PLL locking, switched off and on", [&](sim::Stm32f407Board& b) { start(b, true); },
       [&](sim::Stm32f407Board& b) {
         wr(b, kRccCr, b.read(kRccCr, 4) & ~RCC_CR_PLLON);  // its start-up starts over
         return on(b);
       }},
      {"running on the PLL",
       [&](sim::Stm32f407Board& b) {
         start(b, true);
         for (int i = 0; i < 200; ++i) b.read(kRccCr, 4);
       },
       [&](sim::Stm32f407Board& b) {
         b.read(kCfgr, 4);  // SWS: the PLL drives the system
         return on(b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roundtrip::check({c.before, c.after});
  }
}

}  // namespace
