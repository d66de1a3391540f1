// The console options of the `board` command, and what a whole run does with typed bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "run_board.h"

namespace {

TEST(ConsoleRun, NoReplyOnceMainHasReturned) {
  // Without a card main returns a few milliseconds after the dump's two status lines; bytes
  // typed later, or sent from board time 0 while the receiver is still off, get no reply.
  std::string typed = tempPath("typed.txt"), console = tempPath("console.txt");
  std::ofstream(typed, std::ios::binary) << "abc";
  const std::vector<std::vector<std::string>> runs = {
      {"--uart-in", typed, "--uart-at", "5000"},
      {"--uart-in", typed, "--uart-at", "0"},
      {"--uart-in", "-", "--uart-at", "5000"},
  };
  for (const auto& args : runs) {
    std::remove(console.c_str());
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--console", console});
    BoardRun r = runBoard(all, "xyz");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after")) << r.lastErrLine();
    EXPECT_TRUE(std::ifstream(console).good()) << "console file written";
    EXPECT_EQ(readFile(console), " disk_initialize:1\r\nf_mount:0\r\n");
    EXPECT_EQ(r.out, "");
  }
}

// Bytes typed before the firmware enables the receiver reach a port that does not listen: the
// end of the run says how many, so that an early --uart-at is not a silent nothing.
TEST(ConsoleRun, BytesTypedBeforeTheReceiverIsOnAreCounted) {
  std::string typed = tempPath("typed.txt"), console = tempPath("console.txt");
  std::ofstream(typed, std::ios::binary) << "abc";
  BoardRun early = runBoard({"--uart-in", typed, "--uart-at", "1", "--console", console});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_NE(early.err.find("board: 3 typed bytes came while the console's receiver was off"),
            std::string::npos)
      << early.err;
  BoardRun onTime = runBoard({"--uart-in", typed, "--console", console});
  EXPECT_EQ(onTime.err.find("receiver was off"), std::string::npos) << onTime.err;
}

}  // namespace
