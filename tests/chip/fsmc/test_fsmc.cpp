// The FSMC model on its own: what the bus refuses and what each access costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "panel_trace.h"
#include "state_round_trip.h"

namespace {

// Puts region 4 of the external bus into chosen states and checks how an access is refused, what
// the registers hold without their clock, and how many cycles a write takes. bank() turns the
// clock on before it writes BCR4, since the registers drop writes until it runs. outcome() turns
// what an access throws into text that a table row can name, with a prefix that tells a simulator
// stop from a plain error.
constexpr uint32_t kAhb3enr = 0x40023838, kBcr4 = 0xA0000018, kBtr4 = 0xA000001C;

class FsmcTest : public BoardTest {
 protected:
  void bank(uint32_t bcr4, bool clock = true) {
    board().write(kAhb3enr, 4, clock ? 1 : 0);
    if (clock) board().write(kBcr4, 4, bcr4);
  }
  // What the access did: "" when it went through, else the stop or error message.
  std::string outcome(const std::function<void()>& access) {
    try {
      access();
      return "";
    } catch (const sim::Stopped& s) {
      return std::string("stop: ") + s.what();
    } catch (const std::runtime_error& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST_F(FsmcTest, RefusedAccesses) {
  using paneltrace::kCommand;
  using paneltrace::kData;
  const struct {
    const char* name;
    // 0x1011 is the enable (bit 0), 16-bit width (bits 4 and 5 holding 1) and write enable (bit
    // 12). 0x1010 drops the enable, 0x0011 the writes and 0x1001 the width.
    uint32_t bcr4;
    bool clock;
    unsigned size;
    bool write;
    std::string expect;  // start of the outcome, "" for a plain access
  } cases[] = {
      {"configured", 0x1011, true, 2, true, ""},
      {"configured read", 0x1011, true, 2, false, ""},
      {"no FSMC clock", 0x1011, false, 2, true,
       "stop: FSMC: 16-bit write of 0x2C at 0x6F000000 while the FSMC clock is off"},
      {"region disabled", 0x1010, true, 2, true,
       "stop: FSMC: 16-bit write of 0x2C at 0x6F000000: bank 1 region 4 is disabled"},
      {"region disabled read", 0x1010, true, 2, false,
       "stop: FSMC: 16-bit read at 0x6F010000: bank 1 region 4 is disabled"},
      {"writes disabled", 0x0011, true, 2, true,
       "stop: FSMC: 16-bit write of 0x2C at 0x6F000000: writes to bank 1 region 4 are disabled"},
      {"8-bit memory", 0x1001, true, 2, true,
       "error: FSMC: 16-bit write of 0x2C at 0x6F000000: bank 1 region 4 is not set up for the "
       "panel's 16-bit bus"},
      {"32-bit write", 0x1011, true, 4, true,
       "error: FSMC: 32-bit write of 0x2C at 0x6F000000: the panel bus takes 16-bit accesses only"},
      {"8-bit read", 0x1011, true, 1, false,
       "error: FSMC: 8-bit read at 0x6F010000: the panel bus takes 16-bit accesses only"},
  };
  for (const auto& c : cases) {
    // A new board for each row, so that no clock or BCR4 setting carries over from the row before.
    makeBoard({});
    board().gpio('B').drive(1, true);
    bank(c.bcr4, c.clock);
    std::string got = outcome([&] {
      if (c.write)
        board().write(kCommand, c.size, 0x2C);
      else
        board().read(kData, c.size);
    });
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name << ": " << got;
  }
  // A bus error is taken as the core takes it: through the firmware's fault handler.
  makeBoard({});
  try {
    board().write(kCommand, 2, 0);
    FAIL();
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::HardFault);
  }
}

TEST_F(FsmcTest, ControlRegistersNeedTheClock) {
  board().write(kBtr4, 4, 0x201);
  EXPECT_EQ(board().read(kBtr4, 4), 0u);
  // at() looks at the model's own register: the reset value is still there, though the bus read
  // gave 0.
  EXPECT_EQ(board().fsmc.at(sim::Fsmc::BTR4), 0x0FFFFFFFu);
  board().write(kAhb3enr, 4, 1);
  EXPECT_EQ(board().read(kBtr4, 4), 0x0FFFFFFFu);
  EXPECT_EQ(board().read(kBcr4, 4), 0x000030D2u);
}

TEST_F(FsmcTest, AccessCostFollowsTheTiming) {
  bank(0x1011);
  board().gpio('B').drive(1, true);
  const struct {
    uint32_t btr;
    uint64_t cycles;
  } cases[] = {{0x201, 5}, {0x0FFFFFFF, 272}, {0x00000F00, 17}, {0x30000255, 6 + 3 + 6}};
  for (const auto& c : cases) {
    board().write(kBtr4, 4, c.btr);
    sim::Femtos t0 = board().now();
    board().write(paneltrace::kData, 2, 0);
    EXPECT_EQ(board().now() - t0, c.cycles * sim::fsPerCycle(board().cpuHz())) << std::hex << c.btr;
  }
}
// Saved with region 4 enabled for writes in extended mode: what an access costs, its lines and
// what the bus refuses go on as in the run that was not interrupted.
TEST(FsmcState, RegionSetUp) {
  constexpr uint32_t kBwtr4 = 0xA000011C;
  auto before = [](sim::Stm32f407Board& b) {
    b.write(kAhb3enr, 4, 1);
    b.write(kBtr4, 4, 0x00000F0F);
    b.write(kBwtr4, 4, 0x00000302);
    b.write(kBcr4, 4, 0x5011);  // MBKEN, 16 bits, WREN, EXTMOD
  };
  auto after = [](sim::Stm32f407Board& b) {
    std::string readable = b.peek(paneltrace::kData, 2) ? "readable, " : "";
    for (uint16_t v : {0x2Au, 0x00u, 0x1Fu}) b.write(paneltrace::kCommand, 2, v);
    b.write(paneltrace::kData, 2, 0x1234);
    b.write(kBcr4, 4, 0x0011);  // writes disabled
    try {
      b.write(paneltrace::kData, 2, 0x5678);
    } catch (const sim::Stopped& s) {
      return readable + s.what();
    }
    return readable + "written";
  };
  roundtrip::check({before, after});
}

}  // namespace
