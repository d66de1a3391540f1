// Whole runs of the small test images (tests/target/images) on the emulated core: the console
// text each prints and how its run ends. The exceptions image's lines are the ones QEMU's
// Cortex-M model prints for it (tests/target/images/qemu_check.sh), but for the priority bits,
// where the chip has four.
#include <gtest/gtest.h>
#include <unistd.h>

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
            "done\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.err;
}

TEST(ImageRuns, BusFaultHaltsInHardFaultHandler) {
  const std::string elf = imagePath("fault");
  if (!built(elf)) GTEST_SKIP() << elf << " not built";
  BoardRun r = runBoard({"--image", elf});
  EXPECT_EQ(r.out, "fault: reading 0x30000000\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with(
      "board: halted in HardFault_Handler (bus fault: 32-bit read at unmapped address "
      "0x30000000) after "))
      << r.err;
}

}  // namespace
