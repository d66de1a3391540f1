// The core's section of a saved state: every register the debugger shows in every mode the
// banked stack pointers depend on, the memories, flash kept as the pages the image does not
// hold, and a load into the core that ran on as well as into a new one.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/cpu/cortex_m4.h"
#include "thumb.h"

namespace {

using sim::cpu::CortexM4;
using sim::cpu::Reg;
using sim::debug::kCoreRegs;

sim::cpu::ElfImage tinyImage() {
  sim::cpu::ElfImage image;
  image.initialSp = 0x20001000;
  image.resetVector = image.entry = sim::kFlashArea.base + 0x101;
  std::vector<uint8_t> bytes(0x200, 0);
  uint32_t vectors[2] = {image.initialSp, image.resetVector};
  std::memcpy(bytes.data(), vectors, sizeof vectors);
  uint16_t loop = thumb::kBranchSelf;
  std::memcpy(bytes.data() + 0x100, &loop, 2);
  image.chunks.push_back({sim::kFlashArea.base, bytes});
  return image;
}

std::array<uint32_t, kCoreRegs> registers(CortexM4& cpu) {
  std::array<uint32_t, kCoreRegs> r{};
  for (int i = 0; i < kCoreRegs; ++i) r[i] = cpu.engine().reg(Reg(i));
  return r;
}

struct Mode {
  const char* name;
  uint32_t xpsr, control;
};

// Thread mode on MSP and on PSP, handler mode (MSP whatever SPSEL says), the FPU context active,
// the GE flags set.
const Mode kModes[] = {
    {"thread, MSP", 0x01000000, 0},
    {"thread, PSP", 0x01000000, 2},
    {"handler", 0x0100000F, 0},
    {"thread, PSP, FPCA", 0x61000000, 6},
    {"GE flags set (by SIMD)", 0x610F0000, 0},
};

void arrange(CortexM4& cpu, const Mode& m, uint32_t seed) {
  sim::cpu::Engine& e = cpu.engine();
  e.setReg(Reg::Msp, 0x2000F000 + seed * 8);
  e.setReg(Reg::Psp, 0x20008000 + seed * 8);
  e.setReg(Reg::Xpsr, m.xpsr);
  e.setReg(Reg::Control, m.control);
  for (int i = 0; i <= int(Reg::R12); ++i) e.setReg(Reg(i), 0x1000 * seed + i);
  e.setReg(Reg::Lr, 0xFFFFFFE9);
  e.setReg(Reg::Pc, sim::kFlashArea.base + 0x100 + 1);
  e.setReg(Reg::Primask, 1);
  e.setReg(Reg::Basepri, 0x40);
  e.setReg(Reg::Fpscr, 0x03C00010);
  for (int i = 0; i < 32; ++i) e.setReg(Reg(int(Reg::S0) + i), 0x3F800000 + seed + i);
  e.area(sim::kSramArea)[0x1234] = uint8_t(seed);
  e.area(sim::kCcmArea)[0xFFFF] = uint8_t(seed + 1);
}

}  // namespace

TEST(CoreState, RegistersInEveryModeAndTheMemoriesComeBack) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    sim::Board board;
    CortexM4 cpu(board, tinyImage());
    arrange(cpu, m, 3);
    ASSERT_EQ(cpu.engine().reg(Reg::Xpsr), m.xpsr) << "the mode was not set up";
    auto before = registers(cpu);
    // Flash written since the image was programmed: one page of it kept.
    cpu.engine().area(sim::kFlashArea)[0x40000] = 0x5A;
    std::vector<uint8_t> state = board.state().save();

    // Into a new core.
    sim::Board fresh;
    CortexM4 other(fresh, tinyImage());
    fresh.state().load(state);
    EXPECT_EQ(registers(other), before);
    EXPECT_EQ(other.engine().area(sim::kSramArea)[0x1234], 3);
    EXPECT_EQ(other.engine().area(sim::kCcmArea)[0xFFFF], 4);
    EXPECT_EQ(other.engine().area(sim::kFlashArea)[0x40000], 0x5A);
    EXPECT_EQ(std::memcmp(other.engine().area(sim::kFlashArea), cpu.engine().area(sim::kFlashArea),
                          sim::kFlashArea.size),
              0);

    // Into the core that ran on, from every other mode: what came later is gone.
    for (const Mode& later : kModes) {
      arrange(cpu, later, 7);
      cpu.engine().area(sim::kFlashArea)[0x80000] = 0x11;
      board.state().load(state);
      EXPECT_EQ(registers(cpu), before) << "from " << later.name;
      EXPECT_EQ(cpu.engine().area(sim::kSramArea)[0x1234], 3);
      EXPECT_EQ(cpu.engine().area(sim::kFlashArea)[0x80000], 0xFF);
      EXPECT_EQ(cpu.engine().area(sim::kFlashArea)[0x40000], 0x5A);
    }
  }
}

TEST(CoreState, FlashTheImageHoldsIsNotInTheState) {
  sim::Board board;
  CortexM4 cpu(board, tinyImage());
  size_t unwritten = board.state().save().size();
  cpu.engine().area(sim::kFlashArea)[0x40000] = 0x5A;
  cpu.engine().area(sim::kFlashArea)[0x40801] = 0x5A;  // the next page
  size_t written = board.state().save().size();
  // Each page: its offset, its length and 2 KiB.
  EXPECT_EQ(written - unwritten, 2 * (4 + 8 + 2048));
}
