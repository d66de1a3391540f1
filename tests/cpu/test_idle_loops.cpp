// Idle loops advanced exactly. The exit count against passes run one by one, for every
// condition and both directions around its edges; the decoder's verdict on hand-assembled
// blocks; and the loop-shape images (tests/target/images/loops) at each optimisation level,
// run plain and advanced, compared register for register, word for word, cycle for cycle, with
// an interrupt arriving in the middle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/board/stm32f407.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/cpu/idle_loops.h"
#include "core_runs.h"
#include "thumb.h"

namespace {

using sim::cpu::IdleLoop;

// The pass at which the loop leaves, found by running pass after pass (at most `limit`).
uint64_t bruteForce(const IdleLoop& loop, uint32_t x, uint32_t y, uint64_t limit) {
  for (uint64_t pass = 1; pass <= limit; ++pass) {
    if (!IdleLoop::holds(loop.cc, IdleLoop::flags(loop.add, x, y))) return pass;
    if (loop.x.kind == IdleLoop::Value::Counter) x += uint32_t(loop.step);
    if (loop.y.kind == IdleLoop::Value::Counter) y += uint32_t(loop.step);
  }
  return IdleLoop::kForever;
}

// Every condition, subtract and add, counting up and down, the counter on either side, from
// values around every edge the flags have.
TEST(IdleLoopExit, MatchesPassByPassAroundEveryEdge) {
  constexpr uint8_t kConditions[] = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 7, 8};
  const uint32_t edges[] = {0,          1,          2,          0x7FFFFFFE, 0x7FFFFFFF,
                            0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 100};
  constexpr uint64_t kLimit = 300;
  int checked = 0;
  for (uint8_t cc : kConditions)
    for (bool add : {false, true})
      for (int step : {1, -1})
        for (bool counterFirst : {true, false})
          for (uint32_t other : edges)
            for (uint32_t base : edges)
              for (int32_t near : {-150, -3, -1, 0, 1, 3, 150}) {
                IdleLoop loop;
                loop.conditional = true;
                loop.cc = cc;
                loop.add = add;
                loop.step = step;
                (counterFirst ? loop.x : loop.y).kind = IdleLoop::Value::Counter;
                uint32_t v = base + uint32_t(near);
                uint32_t x = counterFirst ? v : other, y = counterFirst ? other : v;
                uint64_t fast = loop.passesUntilExit(x, y);
                uint64_t slow = bruteForce(loop, x, y, kLimit);
                // Past the limit, only "not yet": the fast count must be beyond it too.
                if (slow == IdleLoop::kForever) {
                  ASSERT_GT(fast, kLimit)
                      << int(cc) << add << step << counterFirst << " x=" << x << " y=" << y;
                } else {
                  ASSERT_EQ(fast, slow)
                      << int(cc) << add << step << counterFirst << " x=" << x << " y=" << y;
                }
                ++checked;
              }
  EXPECT_GT(checked, 0);
}

TEST(IdleLoopExit, FixedOperandsLeaveAtOnceOrNever) {
  IdleLoop loop;
  loop.conditional = true;
  loop.cc = 1;  // eq: a wait for a flag to become nonzero is "beq back" on cmp flag, #0
  EXPECT_EQ(loop.passesUntilExit(0, 0), IdleLoop::kForever);
  EXPECT_EQ(loop.passesUntilExit(1, 0), 1u);
  loop.conditional = false;  // b .
  EXPECT_EQ(loop.passesUntilExit(1, 0), IdleLoop::kForever);
}

// What the decoder makes of blocks (each ends at its branch back to 0x08000100).
TEST(IdleLoopAnalysis, ShapesAndRefusals) {
  struct Row {
    const char* what;
    std::vector<uint16_t> code;
    bool loop;
    IdleLoop::Counter counter;
    int step;
    bool fixedStore = false;  // the same value to the same place each pass, nothing else written
  };
  const Row rows[] = {
      // ldr r3,[sp,#4]; subs r3,#1; str r3,[sp,#4]; ldr r3,[sp,#4]; cmp r3,#0; bne
      {"delay",
       {0x9b01, 0x3b01, 0x9301, 0x9b01, 0x2b00, 0xd1f9},
       true,
       IdleLoop::Counter::Memory,
       -1},
      // subs r3,#1; bne
      {"register down", {0x3b01, 0xd1fd}, true, IdleLoop::Counter::Reg, -1},
      // adds r1,#1; bne
      {"register up", {0x3101, 0xd1fd}, true, IdleLoop::Counter::Reg, 1},
      // ldr r3,[r2]; cmp r3,#0; beq: a wait on memory
      {"wait", {0x6813, 0x2b00, 0xd0fc}, true, IdleLoop::Counter::None, 0},
      {"b .", {0xe7fe}, true, IdleLoop::Counter::None, 0},
      // subs r3,#2; bne: a step of two
      {"step of two", {0x3b02, 0xd1fd}, false, {}, 0},
      // ldr r3,[sp,#4]; subs r3,#1; str r3,[sp,#8]; cmp r3,#0; bne: stores elsewhere, the
      // loaded word never moves
      {"store elsewhere",
       {0x9b01, 0x3b01, 0x9302, 0x2b00, 0xd1fa},
       true,
       IdleLoop::Counter::None,
       0},
      // adds r2,#1; adds r3,#1; cmp r3,#9; bne: two counters
      {"two counters", {0x3201, 0x3301, 0x2b09, 0xd1fb}, false, {}, 0},
      // ldrb r3,[sp,#4]; subs r3,#1; strb r3,[sp,#4]; bne: a byte counter
      {"byte counter", {0xf89d, 0x3004, 0x3b01, 0xf88d, 0x3004, 0xd1f8}, false, {}, 0},
      // cmp r3,#0; ite ne; movne r3,#1; moveq r3,#0; cmp r3,#0; bne: an IT block
      {"it block", {0x2b00, 0xbf14, 0x2301, 0x2300, 0x2b00, 0xd1f9}, false, {}, 0},
      // subs r3,#1; str r3,[r3]: the address moves
      {"moving address", {0x3b01, 0x601b, 0xd1fc}, false, {}, 0},
      // movs r3,#1; bne: flags not from a compare
      {"movs flags", {0x2301, 0xd1fd}, false, {}, 0},
      // subs r3,#1; bne to elsewhere
      {"not to its start", {0x3b01, 0xd1fc}, false, {}, 0},
      // strh r1,[r2]; subs r3,#1; bne: a panel fill
      {"fill down", {0x8011, 0x3b01, 0xd1fc}, true, IdleLoop::Counter::Reg, -1, true},
      // adds r3,#1; cmp r4,r3; strh r2,[r1]; bne: a fill counting up to a register
      {"fill up", {0x3301, 0x429c, 0x800a, 0xd1fb}, true, IdleLoop::Counter::Reg, 1, true},
      // strb r1,[r2]; str r1,[r2,#4] ... one place only: strb r1,[r2]; strb r1,[r2,#1]; subs; bne
      {"two places", {0x7011, 0x7051, 0x3b01, 0xd1fb}, false, {}, 0},
      // strh r3,[r2]; subs r3,#1; bne: the value is the counter
      {"counter stored", {0x8013, 0x3b01, 0xd1fc}, true, IdleLoop::Counter::Reg, -1, false},
      // movs r0,#5; strh r0,[r2]; subs r3,#1; bne: another register written
      {"scratch register",
       {0x2005, 0x8010, 0x3b01, 0xd1fb},
       true,
       IdleLoop::Counter::Reg,
       -1,
       false},
      // str r1,[r2]; subs r3,#1; bne: a word
      {"word fill", {0x6011, 0x3b01, 0xd1fc}, true, IdleLoop::Counter::Reg, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<IdleLoop> loop =
        sim::cpu::analyseLoop(reinterpret_cast<const uint8_t*>(row.code.data()), 0x08000100,
                              uint32_t(2 * row.code.size()));
    ASSERT_EQ(loop.has_value(), row.loop);
    if (!loop) continue;
    EXPECT_EQ(loop->counter, row.counter);
    EXPECT_EQ(loop->fixedStore, row.fixedStore);
    if (row.counter != IdleLoop::Counter::None) {
      EXPECT_EQ(loop->step, row.step);
    }
  }
}

// The flags the analysis computes for a compare (cmp) or its add (cmn), and whether each
// condition holds on them, against the core's own: for operands in every relation (equal,
// below, above, signed and unsigned, across the sign and carry edges).
TEST(IdleLoopExit, FlagsAndConditionsAsTheCoreHasThem) {
  thumb::NoDevices devices;
  sim::cpu::Engine engine{devices, {}};
  const uint32_t kFlash = sim::kFlashArea.base;
  const uint32_t values[] = {0,          1,          2,          0x7FFFFFFE, 0x7FFFFFFF,
                             0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  for (bool add : {false, true})
    for (uint8_t cc = 1; cc <= 14; ++cc) {
      // cmp/cmn r0, r1; b<cc> to +6; nop (+4: not taken)
      uint16_t compare = add ? 0x42C8 : 0x4288, branch = uint16_t(0xD000 | (cc - 1) << 8);
      thumb::load(engine, {compare, branch, thumb::kNop, thumb::kNop});
      engine.setExits({kFlash + 4, kFlash + 6});
      for (uint32_t x : values)
        for (uint32_t y : values) {
          engine.setReg(sim::cpu::Reg::R0, x);
          engine.setReg(sim::cpu::Reg::R1, y);
          sim::cpu::Engine::Stop stop = engine.run(kFlash);
          ASSERT_EQ(stop.kind, sim::cpu::Engine::Stop::Exit);
          uint32_t nzcv = engine.reg(sim::cpu::Reg::Xpsr) >> 28;
          uint32_t ours = IdleLoop::flags(add, x, y);
          ASSERT_EQ(ours, nzcv) << (add ? "cmn " : "cmp ") << x << ", " << y;
          ASSERT_EQ(IdleLoop::holds(cc, ours), stop.pc == kFlash + 6)
              << "cc " << int(cc) << (add ? " cmn " : " cmp ") << x << ", " << y;
        }
    }
}

// ---- the loop-shape images

struct Outcome {
  std::vector<uint32_t> regs;
  std::vector<uint8_t> sram, ccm;
  uint64_t instructions = 0, advanced = 0;
  sim::Femtos at = 0;
  int kind = -1;
  std::string ending;
};

Outcome runShape(const sim::cpu::ElfImage& elf, bool advance) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setTimeLimit(sim::kFsPerSecond);
  sim::cpu::CortexM4 cpu(board, elf);
  cpu.advanceIdleLoops(advance);
  Outcome o;
  try {
    cpu.run();
  } catch (const sim::Stopped& s) {
    o.kind = int(s.kind);
    o.at = s.at;
    o.ending = s.what();
  }
  for (int r = 0; r < int(sim::cpu::Reg::Count); ++r)
    o.regs.push_back(cpu.engine().reg(sim::cpu::Reg(r)));
  const uint8_t* sram = cpu.engine().area(sim::kSramArea);
  const uint8_t* ccm = cpu.engine().area(sim::kCcmArea);
  o.sram.assign(sram, sram + sim::kSramArea.size);
  o.ccm.assign(ccm, ccm + sim::kCcmArea.size);
  o.instructions = cpu.instructions();
  o.advanced = cpu.advanced();
  return o;
}

void setWord(sim::cpu::ElfImage& elf, const std::string& symbol, uint32_t value) {
  auto s = elf.symbol(symbol);
  ASSERT_TRUE(s) << symbol;
  for (auto& c : elf.chunks)
    if (s->addr >= c.addr && s->addr + 4 <= c.addr + c.bytes.size()) {
      std::memcpy(c.bytes.data() + (s->addr - c.addr), &value, 4);
      return;
    }
  FAIL() << symbol << " not in a loaded chunk";
}

TEST(IdleLoopImages, PlainAndAdvancedRunsAreIdentical) {
  // Where each shape is one block the advance proves: -O0 materialises some compares in IT
  // blocks, -Os splits the counting-up loops over two blocks; DelayUS counts bytes, and the
  // polling loop reads a device.
  struct Shape {
    const char* name;
    std::vector<std::string> advancedAt;
  };
  const Shape shapes[] = {
      {"count down on the stack", {"O1", "O2", "Os"}},
      {"count up on the stack", {"O1", "O2"}},
      {"count down in a register", {"O0", "O1", "O2", "Os"}},
      {"count up signed", {"O0", "O1", "O2"}},
      {"DelayUS", {}},
      {"count while polling a pin", {}},
      {"wait for the handler", {"O1", "O2", "Os"}},
      {"post-decrement", {"O1", "O2", "Os"}},
  };
  for (const char* level : {"O0", "O1", "O2", "Os"}) {
    const std::string path = std::string(BOARD_IMAGE_DIR) + "/loops_" + level + ".elf";
    if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " not built";
    for (uint32_t shape = 0; shape < std::size(shapes); ++shape)
      for (uint32_t lead = 0; lead < 6; ++lead) {
        SCOPED_TRACE(std::string(level) + ": " + shapes[shape].name + ", lead " +
                     std::to_string(lead));
        sim::cpu::ElfImage elf = sim::cpu::loadElf(path);
        setWord(elf, "loop_shape", shape);
        setWord(elf, "loop_lead", lead);
        Outcome plain = runShape(elf, false), advanced = runShape(elf, true);
        EXPECT_EQ(plain.kind, int(sim::StopKind::MainReturned)) << plain.ending;
        EXPECT_EQ(advanced.kind, plain.kind);
        EXPECT_EQ(advanced.ending, plain.ending);
        EXPECT_EQ(advanced.regs, plain.regs);
        EXPECT_TRUE(advanced.sram == plain.sram) << "SRAM differs";
        EXPECT_TRUE(advanced.ccm == plain.ccm) << "CCM differs";
        EXPECT_EQ(advanced.instructions, plain.instructions);
        EXPECT_EQ(advanced.at, plain.at);
        EXPECT_EQ(plain.advanced, 0u);
        // The handler ran once, in the middle.
        auto entries = elf.symbol("g_entries");
        ASSERT_TRUE(entries);
        uint32_t n = 0;
        std::memcpy(&n, plain.sram.data() + (entries->addr - sim::kSramArea.base), 4);
        EXPECT_EQ(n, 1u);
        const auto& at = shapes[shape].advancedAt;
        if (std::find(at.begin(), at.end(), level) != at.end())
          EXPECT_GT(advanced.advanced, advanced.instructions / 2);
        else
          EXPECT_EQ(advanced.advanced, 0u);
      }
  }
}

// A run of `elf` to `limit`, plain or advanced: every bus access (at `only` alone, when
// given), the core at the end, and how it ended.
using StoreRun = core_runs::Run;

StoreRun runStores(const sim::cpu::ElfImage& elf, sim::Femtos limit, bool advance,
                   uint32_t only = 0, bool watch = true) {
  core_runs::Options o;
  o.advance = advance;
  o.only = only;
  o.watch = watch;
  return core_runs::run(elf, limit, o);
}

void expectSameRuns(const StoreRun& made, const StoreRun& plain) {
  EXPECT_EQ(plain.repeated, 0u);
  core_runs::expectSameEnd(made, plain);
  core_runs::expectSameAccesses(made, plain);
}

// The flash image's panel fills store one colour to the panel's data register pass after
// pass: made without running the passes, every bus access is the same, at the same board time,
// and a run that ends in the middle of a fill (the time limit) leaves the core as running
// every pass does.
TEST(StoreLoops, FillsMadeStoreByStoreAsRunningThem) {
  if (::access(FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << FIRMWARE_ELF << " not built";
  sim::cpu::ElfImage elf = sim::cpu::loadElf(FIRMWARE_ELF);
  // In the screen clear, in the rectangle's fill, and after both.
  for (double ms : {200.0, 215.0, 260.0}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    auto limit = sim::Femtos(ms * double(sim::kFsPerMilli));
    StoreRun plain = runStores(elf, limit, false), made = runStores(elf, limit, true);
    EXPECT_GT(made.repeated, 100000u);
    expectSameRuns(made, plain);
  }
}

using core_runs::expectSameEnd;

// Unwatched, the panel takes a fill's stores at once, up to the pass before the next event:
// a run that ends anywhere in or around a fill (each edge of the time limit's 1 fs) leaves the
// core, the clock, the frame and the count of bus accesses as storing pass by pass does.
TEST(StoreLoops, FillsTakenAtOnceEndAsStoredOneByOne) {
  if (::access(FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << FIRMWARE_ELF << " not built";
  sim::cpu::ElfImage elf = sim::cpu::loadElf(FIRMWARE_ELF);
  for (double ms : {186.0, 200.0, 204.34, 215.0, 260.0})
    for (sim::Femtos nudge : {0, 1, 2}) {
      auto limit = sim::Femtos(ms * double(sim::kFsPerMilli)) + nudge;
      SCOPED_TRACE(std::to_string(limit) + " fs");
      StoreRun watched = runStores(elf, limit, true),
               atOnce = runStores(elf, limit, true, 0, false);
      expectSameEnd(atOnce, watched);
      EXPECT_EQ(atOnce.repeated, watched.repeated);
    }
}

// The fill's passes end on whole cycles after each store: a time limit there exactly, or one
// femtosecond either side, ends the fill at the same pass, stored at once or one by one.
TEST(StoreLoops, FillTakenAtOnceStopsAtTheEventsExactEdge) {
  if (::access(FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << FIRMWARE_ELF << " not built";
  sim::cpu::ElfImage elf = sim::cpu::loadElf(FIRMWARE_ELF);
  constexpr uint32_t kPanelData = 0x6F010000;
  StoreRun all = runStores(elf, sim::Femtos(187 * sim::kFsPerMilli), true, kPanelData);
  ASSERT_GT(all.accesses.size(), 2000u);
  const sim::Femtos store = all.accesses[all.accesses.size() - 1000].at;
  const sim::Femtos cycle = sim::fsPerCycle(168'000'000);  // the clock the firmware sets
  for (sim::Femtos cycles = 0; cycles <= 6; ++cycles)
    for (sim::Femtos nudge : {0, 1}) {
      sim::Femtos limit = store + cycles * cycle + nudge;
      SCOPED_TRACE(std::to_string(cycles) + " cycles after a store, + " + std::to_string(nudge));
      StoreRun watched = runStores(elf, limit, true, kPanelData),
               atOnce = runStores(elf, limit, true, 0, false);
      expectSameEnd(atOnce, watched);
    }
}

using core_runs::flashImage;

// A fill counting up to a register (adds r3,#1; cmp r3,r4; strh r1,[r2]; bne) from -7 to 5:
// its carry flag changes halfway. A run that ends before each store in turn (the time limit)
// leaves the same core, flags included, and the same bus accesses, made or run.
TEST(StoreLoops, EndingAtEachPassLeavesTheCoreAsRunningIt) {
  const std::vector<uint16_t> code = {
      0x0000, 0x2000, 0x0009, 0x0800,  // vectors: sp, reset
      0x4807, 0x2101, 0x6001,          // RCC_AHB3ENR = FSMCEN
      0x4807, 0x4907, 0x6001,          // FSMC_BCR4 = MBKEN | 16 bits | WREN
      0x4A07, 0x2155, 0x4B07, 0x2405,  // r2 = panel data, r1 = 0x55, r3 = -7, r4 = 5
      0x3301, 0x42A3, 0x8011, 0xD1FB,  // the loop
      0xE7FE, 0xBF00,                  // b .
      0x3838, 0x4002, 0x0018, 0xA000, 0x1011, 0x0000, 0x0000, 0x6F01, 0xFFF9, 0xFFFF};
  constexpr uint32_t kPanelData = 0x6F010000;
  const sim::cpu::ElfImage elf = flashImage(code);
  StoreRun all = runStores(elf, sim::kFsPerMilli, false, kPanelData);
  ASSERT_EQ(all.accesses.size(), 12u);
  uint64_t repeated = 0;
  for (size_t i = 1; i < all.accesses.size(); ++i) {
    SCOPED_TRACE("ending before store " + std::to_string(i));
    sim::Femtos limit = all.accesses[i].at - 1;
    StoreRun plain = runStores(elf, limit, false, kPanelData),
             made = runStores(elf, limit, true, kPanelData);
    expectSameRuns(made, plain);
    repeated += made.repeated;
  }
  EXPECT_GT(repeated, 0u);
}

}  // namespace

// ---- loops through a call

// Panel out of reset (PB1 high) and set up with a short access (BTR4: a pass is a dozen
// cycles), write_memory_start, a wait (the clocks' start-up events pass), one pixel of 0x55,
// then twelve passes of `mov r0,r5; bl put; adds r4,#1; cmp r4,r6; mov r2,r5; bne`, from -7
// to 5 (the carry flag changes halfway), put being `ldr r3,=panel data; strh r0,[r3]; bx lr`;
// then b . (0x08000000 on). The loop is entered by a branch with its store the last access
// made and no event near: its first pass is made at once, with r0, r2, r3 and lr not yet as a
// pass leaves them (r2 is written after the store, so a run that ends at it shows r2).
const std::vector<uint16_t> kCallFill = {
    0x1000, 0x2000, 0x0009, 0x0800,                          // vectors: sp, reset
    0x4815, 0x2102, 0x6001, 0x2101, 0x6081,                  // RCC: GPIOBEN, FSMCEN
    0x4814, 0x2104, 0x6001, 0x2102, 0x6181,                  // PB1 an output, set
    0x4812, 0xF241, 0x0111, 0x6001,                          // FSMC_BCR4 = MBKEN | 16 bits | WREN
    0xF44F, 0x7180, 0x6041,                                  // FSMC_BTR4 = DATAST 1
    0xF04F, 0x42DE, 0x212C, 0x8011,                          // panel command 0x2C: the stream
    0x26FA, 0x3E01, 0xD1FD,                                  // r6 = 250, count it down
    0x2555, 0xF502, 0x3780, 0x803D,                          // r5 = 0x55, stored at panel data
    0xF06F, 0x0406, 0x2605, 0xE7FF,                          // r4 = -7, r6 = 5, b loop
    0x4628, 0xF000, 0xF805, 0x3401, 0x42B4, 0x462A, 0xD1F8,  // the loop (0x48)
    0xE7FE,                                                  // b . (0x56)
    0x4B04, 0x8018, 0x4770, 0x0000,                          // put (0x58)
    0x3830, 0x4002, 0x0400, 0x4002, 0x0018, 0xA000, 0x0000, 0x6F01};
constexpr uint32_t kCallLoop = 0x08000048, kCallee = 0x08000058;

// What the analysis makes of the loop's first block, followed through flash; and what it
// refuses: a callee that does not return, touches the stack, stores the counter, or code it
// cannot follow.
TEST(CallLoops, AnalysisFollowsTheLeafAndBack) {
  auto analyse = [](std::vector<uint16_t> code, bool follow = true) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(2 * code.size());
    std::memcpy(bytes->data(), code.data(), bytes->size());
    sim::cpu::CodeAt at = [bytes](uint32_t addr, uint32_t length) -> const uint8_t* {
      uint32_t off = addr - sim::kFlashArea.base;
      return off + length <= bytes->size() ? bytes->data() + off : nullptr;
    };
    return sim::cpu::analyseLoop(bytes->data() + (kCallLoop - sim::kFlashArea.base), kCallLoop, 6,
                                 follow ? at : nullptr);
  };
  std::optional<IdleLoop> loop = analyse(kCallFill);
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->calls);
  EXPECT_TRUE(loop->fixedStore);
  EXPECT_EQ(loop->instructions, 9u);
  EXPECT_EQ(loop->leadInstructions, 2u);
  EXPECT_EQ(loop->counterReg, 4);
  EXPECT_EQ(loop->step, 1);
  EXPECT_TRUE(loop->stored.constant);
  EXPECT_EQ(loop->stored.offset, 0x6F010000u);
  EXPECT_EQ(loop->storedValue.kind, IdleLoop::Value::Reg);
  EXPECT_EQ(loop->storedValue.reg, 5);
  using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(loop->spans, (Spans{{kCallee, kCallee + 6}, {kCallLoop + 6, kCallLoop + 14}}));
  std::vector<std::tuple<int, int, uint8_t, uint32_t>> sets;  // reg, kind, from, offset
  for (const auto& [r, v] : loop->sets) sets.push_back({r, int(v.kind), v.reg, v.offset});
  using V = IdleLoop::Value;
  EXPECT_EQ(sets,
            (std::vector<std::tuple<int, int, uint8_t, uint32_t>>{{0, V::Reg, 5, 0},
                                                                  {2, V::Reg, 5, 0},
                                                                  {3, V::Const, 0, 0x6F010000},
                                                                  {14, V::Const, 0, 0x0800004F}}));

  auto patched = [&](size_t at, uint16_t hw) {
    std::vector<uint16_t> code = kCallFill;
    code[at] = hw;
    return analyse(code);
  };
  const size_t kBx = (kCallee + 4 - sim::kFlashArea.base) / 2, kLdr = kBx - 2;
  const size_t kMov = (kCallLoop - sim::kFlashArea.base) / 2;
  EXPECT_FALSE(patched(kBx, 0xE7FE)) << "b . in place of bx lr";
  EXPECT_FALSE(patched(kBx, 0x4718)) << "bx r3";
  EXPECT_FALSE(patched(kLdr, 0xB408)) << "push {r3}";
  EXPECT_FALSE(patched(kMov, 0x4620)) << "the counter stored";
  // After the call: ldr r6,[r7]; adds r4,#1; cmp r4,r6; mov r6,r5; bne: the compare is on
  // a load (of what a pass may change), the loaded register then set from another.
  std::vector<uint16_t> loaded = kCallFill;
  const std::vector<uint16_t> pass = {0x4628, 0xF000, 0xF805, 0x683E, 0x3401, 0x42B4, 0x462E,
                                      0xD1F7, 0x4B01, 0x8018, 0x4770, 0x0000, 0x0000, 0x6F01};
  std::copy(pass.begin(), pass.end(), loaded.begin() + kMov);
  EXPECT_FALSE(analyse(loaded)) << "the compare on a load";
  EXPECT_FALSE(analyse(kCallFill, false)) << "not followed";
}

// Runs of the call fill to a time limit at each cycle after each store but the last (and 1 fs
// later):
// passes made at once end the run with the core, flags and registers the pass sets included,
// the clock, the frame and the bus accesses as running every pass does.
TEST(CallLoops, EndingAnywhereLeavesEverythingAsRunningIt) {
  const sim::cpu::ElfImage elf = flashImage(kCallFill);
  constexpr uint32_t kPanelData = 0x6F010000;
  StoreRun all = runStores(elf, sim::kFsPerMilli, false, kPanelData);
  ASSERT_EQ(all.accesses.size(), 13u);
  const sim::Femtos cycle = sim::fsPerCycle(16'000'000);
  uint64_t made = 0;
  // After the last store the loop leaves for b ., which only the advanced run calls stuck.
  for (size_t i = 0; i + 1 < all.accesses.size(); ++i)
    for (sim::Femtos cycles = 0; cycles <= 12; ++cycles)
      for (sim::Femtos nudge : {0, 1}) {
        sim::Femtos limit = all.accesses[i].at + cycles * cycle + nudge;
        SCOPED_TRACE("store " + std::to_string(i) + ", " + std::to_string(cycles) +
                     " cycles on, + " + std::to_string(nudge));
        StoreRun plain = runStores(elf, limit, false, 0, false),
                 atOnce = runStores(elf, limit, true, 0, false);
        expectSameEnd(atOnce, plain);
        made += atOnce.repeated;
      }
  EXPECT_GT(made, 0u);
  EXPECT_EQ(all.frame[0], 0x55) << "the fill reached the panel";
}
