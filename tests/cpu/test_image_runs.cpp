// Whole runs of the small test images (tests/target/images) on the emulated core: the console
// text each prints and how its run ends. The exceptions image's lines are the ones QEMU's
// Cortex-M model prints for it (tests/target/images/qemu_check.sh), but for the priority bits,
// where the chip has four.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "run_board.h"

namespace {

std::string imagePath(const std::string& name) {
  return std::string(BOARD_IMAGE_DIR) + "/" + name + ".elf";
}

bool built(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

TEST(ImageRuns, ExceptionModel) {
  const std::string elf = imagePath("exceptions");
  if (!built(elf)) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  EXPECT_EQ(r.out,
            "exceptions\n"
            "fp ok\n"
            "nest: L1 H L2\n"
            "chain: A B\n"
            "align ok\n"
            "prio bits 4\n"
            "primask ok\n"
            "basepri ok\n"
            "psp ok\n"
            "done\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.err;
}

// Each fault ends in the image's own HardFault_Handler, reported with what went wrong: the
// core's bus fault, a device's error answer, an undefined instruction.
TEST(ImageRuns, FaultsHaltInHardFaultHandler) {
  struct Row {
    const char* image;
    const char* printed;
    const char* ending;
  };
  const Row rows[] = {
      {"fault", "fault: reading 0x30000000\n",
       "board: halted in HardFault_Handler (bus fault: 32-bit read at unmapped address "
       "0x30000000 by the instruction at 0x08"},
      {"fault_device", "fault: reading the panel with the FSMC clock off\n",
       "board: halted in HardFault_Handler (FSMC: 16-bit read at 0x6C000000 while the FSMC clock "
       "is off (RCC_AHB3ENR.FSMCEN)) after "},
      {"fault_undefined", "fault: an undefined instruction\n",
       "board: halted in HardFault_Handler (usage fault: undefined instruction at 0x08"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const std::string elf = imagePath(row.image);
    if (!built(elf)) GTEST_SKIP() << elf << " not built";
    BoardRun r = runBoard({"--image", elf});
    EXPECT_EQ(r.out, row.printed);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(r.lastErrLine().starts_with(row.ending)) << r.err;
  }
}

// The end of an emulated run says how much ran and how deep the stack went: the startup
// code's 2048-byte array, painted at reset.
TEST(ImageRuns, ReportsInstructionsAndStack) {
  const std::string elf = imagePath("exceptions");
  if (!built(elf)) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  unsigned long long instructions = 0;
  unsigned used = 0, size = 0, unused = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "board: emulated %llu instructions in", &instructions), 1)
      << r.err;
  auto at = r.err.find("board: stack high-water mark ");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at, "board: stack high-water mark %u of %u bytes (%u never",
                        &used, &size, &unused),
            3);
  EXPECT_GT(instructions, 1000u);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(used + unused, size);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, size / 2);
}

// Board time is one cycle per instruction (plus the bus accesses' own): the timing image's
// 16,000,000-instruction loop takes one second at the reset clock, whatever the library's
// blocks and the board's stops.
TEST(ImageRuns, BoardTimeCountsInstructions) {
  const std::string elf = imagePath("timing");
  if (!built(elf)) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  unsigned long long instructions = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "board: emulated %llu instructions in", &instructions), 1)
      << r.err;
  EXPECT_GE(instructions, 16'000'000u);
  EXPECT_LT(instructions, 16'000'100u);  // the reset path around the loop
  EXPECT_EQ(r.lastErrLine(), "board: main returned after 1000.0 ms of board time");
}

// WFI sleeps until a masked interrupt is pending: board time runs to the console's
// transmission complete, and the handler waits for cpsie i.
TEST(ImageRuns, WfiSleepsUntilAnInterruptIsPending) {
  const std::string elf = imagePath("sleep");
  if (!built(elf)) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  EXPECT_EQ(r.out, "wfi ok\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.err;
}

// A core that can never move again ends the run at once, with where it is stuck: a fault
// handler that branches to itself, and a thread-mode branch to itself with interrupts enabled
// but none enabled in the NVIC, with the stack in SRAM or in the core-coupled RAM.
TEST(ImageRuns, StuckCoresEndAtOnce) {
  struct Row {
    const char* image;
    const char* printed;
    const char* ending;
  };
  const Row rows[] = {
      {"stuck_fault", "stuck: reading 0x30000000\n",
       "(HardFault_Handler), after bus fault: 32-bit read at unmapped address 0x30000000 by the "
       "instruction at 0x08"},
      {"stuck_idle", "stuck: idle\n", "(main) after "},
      {"stuck_ccm", "ccm ok\n", "(main) after "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const std::string elf = imagePath(row.image);
    if (!built(elf)) GTEST_SKIP() << elf << " not built";
    BoardRun r = runBoard({"--image", elf, "--time-limit", "100"});
    EXPECT_EQ(r.out, row.printed);
    EXPECT_EQ(r.status, 3) << r.err;
    std::string last = r.lastErrLine();
    EXPECT_TRUE(last.starts_with("board: stopped: stuck at 0x08")) << last;
    EXPECT_NE(last.find(row.ending), std::string::npos) << last;
    // Long before the time limit: the console's last character is all it waited for.
    EXPECT_LT(std::atof(last.substr(last.rfind(" after ") + 7).c_str()), 10.0) << last;
  }
}

// What is not an image for this board is refused before the run, in one line.
TEST(ImageRuns, RefusesWhatIsNotAnImage) {
  BoardRun r = runBoard({"--image", BOARD_IMAGE_DIR "/../firmware.map"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.lastErrLine().starts_with("board: ")) << r.err;
  EXPECT_NE(r.err.find("not an ELF file"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = runBoard({"--image", "/nonexistent.elf"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read /nonexistent.elf"), std::string::npos) << r.err;
}

}  // namespace
