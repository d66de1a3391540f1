// Code that touches devices runs by the core's own interpreter: a run is the same run as the
// library's alone, to the femtosecond of every bus access, the instruction count and every
// register wherever it ends, with presses on the panel and interrupts arriving in between.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_runs.h"
#include "sim/board/stm32f407.h"
#include "sim/cpu/cortex_m4.h"

namespace {

using core_runs::Options;
using core_runs::Press;
using Outcome = core_runs::Run;

Outcome run(const sim::cpu::ElfImage& elf, sim::Femtos limit, bool interpret, bool watch = true,
            const std::vector<Press>& presses = {}) {
  Options o;
  o.interpret = interpret;
  o.watch = watch;
  o.presses = presses;
  return core_runs::run(elf, limit, o);
}

void expectSame(const Outcome& a, const Outcome& b) {
  core_runs::expectSameEnd(a, b);
  core_runs::expectSameAccesses(a, b);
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

using core_runs::flashImage;

// Once code ran from RAM, the interpreter is not entered: its stores would not drop what the
// library translated there. Without the call into RAM, the same loop is interpreted.
TEST(InterpretedRuns, NotAfterCodeRanFromRam) {
  for (bool callRam : {true, false}) {
    SCOPED_TRACE(callRam ? "code run from RAM" : "flash only");
    const uint16_t call = callRam ? 0x4780 : 0xBF00;  // blx r0, or nop
    const std::vector<uint16_t> code = {
        0x1000, 0x2000, 0x0009, 0x0800,  // vectors: sp, reset
        0x4806, 0x4907, 0x6001, 0x3001,  // two bx lr into SRAM at 0x20000100
        call,   0x4B06, 0x2400,          // the call; r3 = SysTick's current value, r4 = 0
        0x681A, 0xE7FF,                  // loop: ldr r2, [r3]; b on
        0x3401, 0x2C64, 0xD1FA,          // adds r4, #1; cmp r4, #100; bne loop
        0xE7FE, 0xBF00,                  // b .
        0x0100, 0x2000, 0x4770, 0x4770, 0xE018, 0xE000};
    const sim::cpu::ElfImage elf = flashImage(code);
    Outcome by = run(elf, sim::kFsPerMilli, true), plain = run(elf, sim::kFsPerMilli, false);
    expectSame(by, plain);
    EXPECT_EQ(by.regs[4], 100u);
    if (callRam)
      EXPECT_EQ(by.entries, 0u);
    else
      EXPECT_GT(by.entries, 0u);
  }
}

// An instruction the interpreter refuses inside an IT block (an unaligned load) is left to
// the library with the IT state where it stands: the else-instruction after it stays skipped.
TEST(InterpretedRuns, RefusedInsideAnItBlockGoesOnConditionally) {
  const std::vector<uint16_t> code = {
      0x1000, 0x2000, 0x0009, 0x0800,  // vectors: sp, reset
      0x4B06, 0x4907,                  // r3 = SysTick's current value, r1 = an odd SRAM address
      0x2400, 0x2500,                  // r4 = 0, r5 = 0
      0x681A, 0x2A00,                  // loop: ldr r2, [r3]; cmp r2, #0
      0xBF0C, 0x6808, 0x2501,          // ite eq; ldreq r0, [r1] (unaligned); movne r5, #1
      0x3401, 0x2C64, 0xD1F7,          // adds r4, #1; cmp r4, #100; bne loop
      0xE7FE, 0xBF00,                  // b .
      0xE018, 0xE000, 0x0001, 0x2000};
  const sim::cpu::ElfImage elf = flashImage(code);
  Outcome by = run(elf, sim::kFsPerMilli, true), plain = run(elf, sim::kFsPerMilli, false);
  expectSame(by, plain);
  EXPECT_EQ(by.regs[4], 100u);
  EXPECT_EQ(by.regs[5], 0u) << "the else-instruction ran";
  EXPECT_GT(by.leftInside, 90u);
}

// A store that pends PendSV inside an interpreted block: the exception is entered where the
// library alone enters it (the same instruction count, return address and registers).
TEST(InterpretedRuns, ExceptionPendedInsideABlockEnteredAlike) {
  std::vector<uint16_t> code(32, 0);  // the vector table: sp, reset, PendSV
  code[0] = 0x1000, code[1] = 0x2000, code[2] = 0x0041, code[3] = 0x0800;
  code[28] = 0x0059, code[29] = 0x0800;
  const std::vector<uint16_t> body = {
      0x4B07, 0x4A08, 0x4E08,          // r3 = ICSR, r2 = PENDSVSET, r6 = SysTick's value
      0x2400, 0x2700,                  // r4 = 0, r7 = 0
      0x6830, 0x601A,                  // loop: ldr r0, [r6]; str r2, [r3]
      0x3401, 0x3501, 0x2C64, 0xD1F9,  // adds r4, #1; adds r5, #1; cmp r4, #100; bne loop
      0xE7FE,                          // b .
      0x3701, 0x46A8, 0x9906, 0x4770,  // PendSV: adds r7, #1; mov r8, r5; ldr r1, [sp, #24]
      0xED04, 0xE000, 0x0000, 0x1000, 0xE018, 0xE000};
  code.insert(code.end(), body.begin(), body.end());
  sim::cpu::ElfImage elf = flashImage(code);
  elf.resetVector = elf.entry = 0x08000041;
  for (sim::Femtos limit : {sim::kFsPerMilli, sim::Femtos(20'000'000'000)}) {
    SCOPED_TRACE(limit);
    Outcome by = run(elf, limit, true), plain = run(elf, limit, false);
    expectSame(by, plain);
    EXPECT_EQ(by.regs[7], plain.regs[7]);
    EXPECT_GT(by.entries, 0u);
  }
}

// The time limit reached inside a load of several words from a device, at and around every
// access: the words loaded before it stay in their registers as the library leaves them (the
// block abandoned, its pc at the block's start), the rest not loaded. A doubleword load too.
TEST(InterpretedRuns, LimitInsideADeviceLoadOfWordsAlike) {
  struct Case {
    const char* name;
    uint16_t load[2];
  };
  for (Case c : {Case{"ldm.w r3, {r5, r6, r7}", {0xE893, 0x00E0}},
                 Case{"ldrd r5, r6, [r3]", {0xE9D3, 0x5600}}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> code = {
        0x1000,    0x2000,    0x0009, 0x0800,  // vectors: sp, reset
        0x4B06,    0x2000,    0x2164, 0x2200,  // r3 = SysTick's base, r0 = 0, r1 = 100, r2 = 0
        0x2400,                                // r4 = 0
        0x3401,    0xE883,    0x0007,          // loop: adds r4, #1; stm.w r3, {r0, r1, r2}
        c.load[0], c.load[1],                  // the load of words from SysTick
        0x3101,    0x2CC8,    0xD1F7,          // adds r1, #1; cmp r4, #200; bne loop
        0xE7FE,    0xE010,    0xE000};         // b .
    const sim::cpu::ElfImage elf = flashImage(code);
    Outcome all = run(elf, sim::kFsPerMilli, true);
    expectSame(all, run(elf, sim::kFsPerMilli, false));
    EXPECT_EQ(all.regs[4], 200u);
    EXPECT_GT(all.interpreted, 150u);
    ASSERT_GT(all.accesses.size(), 240u);
    for (size_t i = 0; i < 240; ++i)
      for (sim::Femtos nudge : {-1, 0, 1})
        for (bool watch : {false, true}) {
          SCOPED_TRACE("access " + std::to_string(i) + " " + std::to_string(nudge) + " fs" +
                       (watch ? ", watched" : ""));
          sim::Femtos at = all.accesses[i].at + nudge;
          Outcome by = run(elf, at, true, watch), plain = run(elf, at, false, watch);
          expectSame(by, plain);
          if (::testing::Test::HasFailure()) return;
        }
  }
}

}  // namespace
