// Code that touches devices runs by the core's own interpreter: a run is the same run as the
// library's alone, to the femtosecond of every bus access, the instruction count and every
// register wherever it ends, with presses on the panel and interrupts arriving in between.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/board/stm32f407.h"
#include "sim/cpu/cortex_m4.h"

namespace {

struct Outcome {
  std::vector<sim::Access> accesses;
  std::vector<uint32_t> regs;
  uint64_t instructions = 0, busAccesses = 0, interpreted = 0, leftInside = 0, entries = 0;
  sim::Femtos at = 0;
  std::string ending;
  std::vector<uint16_t> frame;
};

struct Press {
  double atMs, forMs;
  int x, y;
};

// A run of `elf` to `limit`: every bus access observed (`watch`), or none (the panel then
// takes a fill's stores at once, as a run without a trace does).
Outcome run(const sim::cpu::ElfImage& elf, sim::Femtos limit, bool interpret, bool watch = true,
            const std::vector<Press>& presses = {}) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setTimeLimit(limit);
  Outcome r;
  if (watch) board.observe([&r](const sim::Access& a) { r.accesses.push_back(a); });
  for (const Press& p : presses) {
    board.pressAt(sim::Femtos(p.atMs * double(sim::kFsPerMilli)), p.x, p.y);
    board.releaseAt(sim::Femtos((p.atMs + p.forMs) * double(sim::kFsPerMilli)));
  }
  sim::cpu::CortexM4 cpu(board, elf);
  cpu.interpretDeviceCode(interpret);
  try {
    cpu.run();
  } catch (const sim::Stopped& s) {
    r.at = s.at;
    r.ending = s.what();
  }
  for (int i = 0; i < int(sim::cpu::Reg::Count); ++i)
    r.regs.push_back(cpu.engine().reg(sim::cpu::Reg(i)));
  r.instructions = cpu.instructions();
  r.busAccesses = board.accesses();
  r.interpreted = cpu.interpretedBlocks();
  r.leftInside = cpu.blocksLeftInside();
  r.entries = cpu.interpreterEntries();
  r.frame = board.panel.frame();
  return r;
}

void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.ending, b.ending);
  EXPECT_EQ(a.at, b.at);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.regs, b.regs);
  EXPECT_EQ(a.busAccesses, b.busAccesses);
  EXPECT_TRUE(a.frame == b.frame) << "the panels differ";
  ASSERT_EQ(a.accesses.size(), b.accesses.size());
  for (size_t i = 0; i < a.accesses.size(); ++i) {
    const sim::Access &x = a.accesses[i], &y = b.accesses[i];
    ASSERT_TRUE(x.at == y.at && x.addr == y.addr && x.size == y.size && x.write == y.write &&
                x.value == y.value)
        << "access " << i << " of " << a.accesses.size() << " at " << x.at << " / " << y.at;
  }
}

// The demonstration from reset to points in the test screen, the card's listing, the canvas's
// tiles (pen up, and pressed across it) and its end, each limit and 1 fs on: interpreted and
// not, every bus access and the end alike.
TEST(InterpretedRuns, DemonstrationAlikeWhereverItEnds) {
  if (::access(FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << FIRMWARE_ELF << " not built";
  sim::cpu::ElfImage elf = sim::cpu::loadElf(FIRMWARE_ELF);
  const std::vector<Press> stroke = {{3905.0, 2.0, 100, 120}, {3912.5, 0.7, 300, 240}};
  struct Case {
    double ms;
    bool pressed;
  };
  uint64_t interpreted = 0;
  for (Case c : {Case{120.0, false}, Case{1300.0, false}, Case{3895.0, false}, Case{3902.25, false},
                 Case{3920.0, true}, Case{4000.0, false}})
    for (sim::Femtos nudge : {0, 1}) {
      auto limit = sim::Femtos(c.ms * double(sim::kFsPerMilli)) + nudge;
      SCOPED_TRACE(std::to_string(limit) + " fs" + (c.pressed ? ", pressed" : ""));
      std::vector<Press> presses = c.pressed ? stroke : std::vector<Press>{};
      Outcome by = run(elf, limit, true, true, presses),
              plain = run(elf, limit, false, true, presses);
      EXPECT_EQ(plain.interpreted, 0u);
      expectSame(by, plain);
      interpreted += by.interpreted;
      // Watched, the panel's fill through a call (384,000 passes from 3894 ms) runs pass by
      // pass, its loop in the library: the interpreter is not entered at each pass.
      EXPECT_LT(by.entries, 2000u);
    }
  EXPECT_GT(interpreted, 1000000u);  // the canvas's blocks at least
}

sim::cpu::ElfImage image(const std::string& name) {
  return sim::cpu::loadElf(std::string(BOARD_IMAGE_DIR) + "/" + name + ".elf");
}

// Every test image to its end (interrupts, sleep, faults, stuck cores, idle loops), and the
// one of device-heavy code stopped at and around many of its accesses: interpreted and not,
// every access and the end alike.
TEST(InterpretedRuns, EveryImageAlike) {
  if (::access(BOARD_IMAGE_DIR "/devices.elf", R_OK) != 0) GTEST_SKIP() << "images not built";
  for (const char* name : {"devices", "systick", "exceptions", "timing", "sleep", "counter",
                           "fault", "fault_device", "fault_undefined", "stuck_fault", "stuck_idle",
                           "stuck_ccm", "loops_O0", "loops_O1", "loops_O2", "loops_Os"}) {
    SCOPED_TRACE(name);
    const sim::cpu::ElfImage elf = image(name);
    const sim::Femtos limit = 2 * sim::kFsPerSecond;
    expectSame(run(elf, limit, true), run(elf, limit, false));
  }
  const sim::cpu::ElfImage elf = image("devices");
  Outcome all = run(elf, 2 * sim::kFsPerSecond, true);
  EXPECT_GT(all.interpreted, 10000u);
  EXPECT_GT(all.leftInside, 1000u);  // the unaligned read after the pin's
  const sim::Femtos cycle = sim::fsPerCycle(16'000'000);
  ASSERT_GT(all.accesses.size(), 10000u);
  for (size_t i = 3000; i < 9000; i += 247)
    for (sim::Femtos cycles : {0, 1, 2, 5})
      for (sim::Femtos nudge : {0, 1}) {
        sim::Femtos at = all.accesses[i].at + cycles * cycle + nudge;
        SCOPED_TRACE("access " + std::to_string(i) + " + " + std::to_string(cycles) + " cycles + " +
                     std::to_string(nudge));
        Outcome by = run(elf, at, true, false), plain = run(elf, at, false, false);
        expectSame(by, plain);
      }
}

}  // namespace
