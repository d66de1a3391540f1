// The cycle account: instructions counted a block at a time, put on the board clock in slices
// that end at the block which reaches the board's next event.
#include <gtest/gtest.h>

#include <vector>

#include "sim/cpu/cycles.h"
#include "thumb.h"

namespace {

using sim::cpu::CycleAccount;
using sim::cpu::Engine;
using sim::cpu::Reg;
using namespace thumb;

constexpr uint32_t kFlash = sim::kFlashArea.base;

// Stops the run where the board looks, as the core does when something is due.
struct StopWhenDue : CycleAccount::Due {
  Engine* engine = nullptr;
  CycleAccount* account = nullptr;
  std::vector<uint32_t> blocks;  // instructions of the block at each look
  void due(uint32_t blockInstructions) override {
    blocks.push_back(blockInstructions);
    account->unrun(blockInstructions);
    account->sync();
    engine->requestStop();
  }
  void stuck(uint32_t, uint32_t) override { engine->requestStop(); }
  Repeat repeatStore(uint32_t, unsigned, uint32_t) override { return Repeat::NotMade; }
  uint64_t repeatStores(uint32_t, unsigned, uint32_t, uint64_t, uint32_t, uint32_t) override {
    return 0;
  }
  void interpret(uint32_t) override {}
};

struct CycleTest : testing::Test {
  sim::Board board;
  NoDevices devices;
  Engine engine{devices, {}};
  StopWhenDue dueHook;
  CycleAccount account{board, engine, dueHook};
  CycleTest() {
    dueHook.engine = &engine;
    dueHook.account = &account;
  }
  uint64_t cycles() const { return board.now() / board.femtosPerCycle(); }
};

TEST_F(CycleTest, InstructionsInABlockByEncodingLength) {
  struct Row {
    std::vector<uint16_t> code;
    uint32_t count;
  };
  const Row rows[] = {
      {{kNop}, 1},
      {{kNop, kNop, kNop}, 3},
      {{0xF000, 0xF800}, 1},                // bl (0b11110)
      {{0xF8D0, 0x1004, kNop}, 2},          // ldr.w r1, [r0, #4] (0b11111)
      {{0xE92D, 0x4010, kNop, 0xE8BD}, 3},  // push.w (0b11101), nop, then half a pop.w
      {{kNop, 0xEA4F, 0x0101, 0xBF00}, 3},  // mov.w r1, r1 between nops
      {{0xE7FE}, 1},                        // b . is 16 bits (0b11100)
  };
  for (const Row& row : rows) {
    load(engine, row.code);
    EXPECT_EQ(account.instructionsIn(kFlash, uint32_t(2 * row.code.size())), row.count)
        << std::hex << row.code[0];
  }
}

// A loop of two-instruction blocks against an event at cycle 100: the board looks before the
// block that would reach it, with the 98 cycles run so far on its clock; from then on at every
// block while something waits.
TEST_F(CycleTest, SlicesEndAtTheBlockThatReachesTheNextEvent) {
  load(engine, {adds(0, 1), b(-1)});
  board.events().schedule(100 * board.femtosPerCycle(), [] {});
  account.regrant(false);
  engine.run(kFlash);
  EXPECT_EQ(dueHook.blocks, std::vector<uint32_t>{2});
  EXPECT_EQ(cycles(), 98u);
  EXPECT_EQ(engine.reg(Reg::R0), 49u);
  EXPECT_EQ(account.instructions(), 98u);

  account.regrant(true);  // an interrupt waits
  engine.run(engine.reg(Reg::Pc));
  EXPECT_EQ(dueHook.blocks.size(), 2u);
  EXPECT_EQ(cycles(), 98u);  // not one block ran
  EXPECT_EQ(engine.reg(Reg::R0), 49u);

  // With nothing ahead the budget never runs out: a count of 41 instructions stops it, inside
  // a block whose second instruction did not run.
  board.events().runOneDue(board.events().nextTime());
  account.regrant(false);
  sim::cpu::Engine::Stop stop = engine.run(engine.reg(Reg::Pc), 41);
  account.stoppedAt(stop.pc);
  account.sync();
  EXPECT_EQ(dueHook.blocks.size(), 2u);
  EXPECT_EQ(stop.pc, kFlash + 2);
  EXPECT_EQ(engine.reg(Reg::R0), 70u);
  EXPECT_EQ(account.instructions(), 139u);
  EXPECT_EQ(cycles(), 139u);
}

}  // namespace
