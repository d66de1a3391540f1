#pragma once
// A flash image on the board to a time limit, for tests that compare two ways of running the
// same code (idle loops advanced or not, device code interpreted or not): how the run ended,
// the core, the counts, the panel and, watched, every bus access.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/board/stm32f407.h"
#include "sim/cpu/cortex_m4.h"

namespace core_runs {

struct Run {
  std::vector<sim::Access> accesses;
  std::vector<uint32_t> regs;
  uint64_t instructions = 0, repeated = 0, busAccesses = 0;
  uint64_t interpreted = 0, leftInside = 0, entries = 0;  // the interpreter's
  sim::Femtos at = 0;
  std::string ending;
  std::vector<uint16_t> frame;
};

struct Press {
  double atMs, forMs;
  int x, y;
};

struct Options {
  bool advance = true;    // idle loops advanced at once
  bool interpret = true;  // code that touches devices interpreted
  // Every access observed (at `only` alone, when given), so that stores are made one by one;
  // without, the panel takes a fill's stores at once.
  bool watch = true;
  uint32_t only = 0;
  std::vector<Press> presses;
};

// Hand-assembled code at flash's base, with its vectors (reset at 0x08000008).
inline sim::cpu::ElfImage flashImage(const std::vector<uint16_t>& code) {
  sim::cpu::ElfImage elf;
  elf.initialSp = 0x20001000;
  elf.resetVector = elf.entry = 0x08000009;
  elf.chunks.push_back({sim::kFlashArea.base, {}});
  elf.chunks[0].bytes.resize(2 * code.size());
  std::memcpy(elf.chunks[0].bytes.data(), code.data(), 2 * code.size());
  return elf;
}

inline Run run(const sim::cpu::ElfImage& elf, sim::Femtos limit, const Options& o) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setTimeLimit(limit);
  Run r;
  if (o.watch)
    board.observe([&r, only = o.only](const sim::Access& a) {
      if (!only || a.addr == only) r.accesses.push_back(a);
    });
  for (const Press& p : o.presses) {
    board.pressAt(sim::Femtos(p.atMs * double(sim::kFsPerMilli)), p.x, p.y);
    board.releaseAt(sim::Femtos((p.atMs + p.forMs) * double(sim::kFsPerMilli)));
  }
  sim::cpu::CortexM4 cpu(board, elf);
  cpu.advanceIdleLoops(o.advance);
  cpu.interpretDeviceCode(o.interpret);
  try {
    cpu.run();
  } catch (const sim::Stopped& s) {
    r.at = s.at;
    r.ending = s.what();
  }
  for (int i = 0; i < int(sim::cpu::Reg::Count); ++i)
    r.regs.push_back(cpu.engine().reg(sim::cpu::Reg(i)));
  r.instructions = cpu.instructions();
  r.repeated = cpu.repeatedStores();
  r.busAccesses = board.accesses();
  r.interpreted = cpu.interpretedBlocks();
  r.leftInside = cpu.blocksLeftInside();
  r.entries = cpu.interpreterEntries();
  r.frame = board.panel.frame();
  return r;
}

// Two runs that end alike: how and when, the count, the core, the bus and the panel.
inline void expectSameEnd(const Run& a, const Run& b) {
  EXPECT_EQ(a.ending, b.ending);
  EXPECT_EQ(a.at, b.at);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.regs, b.regs);
  EXPECT_EQ(a.busAccesses, b.busAccesses);
  EXPECT_TRUE(a.frame == b.frame) << "the panel's frame differs";
}

// The same accesses observed, in order, each at the same board time.
inline void expectSameAccesses(const Run& a, const Run& b) {
  ASSERT_EQ(a.accesses.size(), b.accesses.size());
  for (size_t i = 0; i < a.accesses.size(); ++i) {
    const sim::Access &x = a.accesses[i], &y = b.accesses[i];
    ASSERT_TRUE(x.at == y.at && x.addr == y.addr && x.size == y.size && x.write == y.write &&
                x.value == y.value)
        << "access " << i << " of " << a.accesses.size() << ", at " << x.at << " and " << y.at;
  }
}

}  // namespace core_runs
