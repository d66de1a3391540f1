// The formatter's halt keeps interrupts live, as on the chip: the board goes on answering the
// console until nothing more can come, then the run ends with the halt's reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fat_image.h"
#include "run_board.h"

namespace {

const std::string kReplyTo = "\n\rUSART Hyperterminal Interrupts Receive a word: ";

TEST(Halt, FormatterHaltGoesOnAnsweringTheConsole) {
  // 200 characters overrun the formatter's buffer: the dump halts in the middle of its line.
  std::string image = tempPath("long.img"), typed = tempPath("typed.txt");
  makeFatImage(image, 16, 8192, {{"A.TXT", std::string(200, 'a')}});
  std::ofstream(typed, std::ios::binary) << "hi";
  const std::string halted =
      " disk_initialize:0\r\nf_mount:0\r\nfinfo:A.TXT\r\nfinfo:\r\nfname:stdio: increase "
      "MAX_STRING_SIZE\n\r";

  BoardRun quiet = runBoard({"--sd", image, "--sd-snapshot"});
  EXPECT_EQ(quiet.status, 3) << quiet.err;
  EXPECT_EQ(quiet.out, halted);
  double haltMs = 0;
  ASSERT_EQ(std::sscanf(quiet.lastErrLine().c_str(),
                        "board: halted by the formatter's size limit after %lf ms", &haltMs),
            1)
      << quiet.err;
  ASSERT_LT(haltMs, 5000);

  // Typed after the halt: each byte is answered, then the run ends for the same reason.
  BoardRun r = runBoard({"--sd", image, "--sd-snapshot", "--uart-in", typed, "--uart-at", "5000"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, halted + kReplyTo + "h\n\r" + kReplyTo + "i\n\r") << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: halted by the formatter's size limit")) << r.err;
}

}  // namespace
