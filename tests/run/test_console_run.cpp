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

}  // namespace
