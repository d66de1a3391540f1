// The `board` command as a user runs it.
#include <gtest/gtest.h>

#include "run_board.h"

namespace {

TEST(BoardCommand, RunsTheFirmwareUntilMainReturns) {
  for (const char* crystal : {"", "--no-crystal"}) {
    std::vector<std::string> args;
    if (*crystal) args.push_back(crystal);
    BoardRun r = runBoard(args);
    EXPECT_EQ(r.status, 0) << crystal << r.err;
    EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.lastErrLine();
    EXPECT_TRUE(r.lastErrLine().ends_with(" ms of board time")) << r.lastErrLine();
  }
}

TEST(BoardCommand, TraceHasOneLinePerAccess) {
  std::string trace = tempPath("trace.txt");
  // The clock set-up is over within the first millisecond; the panel traffic after it is not needed.
  BoardRun r = runBoard({"--trace", trace, "--time-limit", "0.001"});
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.lastErrLine(), "board: stopped: board time limit of 1 ms reached after 1.0 ms of board time");
  std::string t = readFile(trace);
  // The first access is the reset handler's read of CPACR (read-modify-write).
  EXPECT_EQ(t.substr(0, t.find('\n')), "0.000063 ms 0xE000ED88 32 R 0x00000000");
  EXPECT_NE(t.find(" 0xE000ED08 32 W 0x08000000\n"), std::string::npos);  // VTOR
}

TEST(BoardCommand, SnapshotIsThePanelAtThatBoardTime) {
  std::string shot = tempPath("shot.png"), later = tempPath("later.png"), end = tempPath("end.png");
  // 3 s is inside the pause after the test screen; the run itself stops at 3.5 s.
  BoardRun a = runBoard({"--snapshot", "3000:" + shot, "--snapshot", "9000:" + later, "--time-limit", "3.5"});
  BoardRun b = runBoard({"--panel", end, "--time-limit", "3"});
  EXPECT_EQ(a.status, 3) << a.err;
  EXPECT_EQ(b.status, 3) << b.err;
  EXPECT_FALSE(readFile(shot).empty());
  EXPECT_EQ(readFile(shot), readFile(end));
  EXPECT_EQ(readFile(later), "") << "a run that ends earlier takes no picture";
}

TEST(BoardCommand, BadUsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string needle;  // in stderr for errors, stdout for help
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option '--bogus'"},
      {{"--trace"}, 2, "--trace needs FILE"},
      {{"--time-limit", "soon"}, 2, "positive number"},
      {{"--no-crystal=1"}, 2, "takes no value"},
      {{"--trace", "/nonexistent-dir/t.txt"}, 2, "cannot write trace file"},
      {{"--snapshot", "soon.png"}, 2, "--snapshot needs MS:FILE.png"},
      {{"--snapshot", "10:/nonexistent-dir/s.png"}, 2, "cannot write panel picture"},
      {{"--help"}, 0, "--no-crystal"},
  };
  for (const auto& c : cases) {
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.needle), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(BoardCommand, HelpListsEveryOption) {
  BoardRun r = runBoard({"--help"});
  for (const char* opt : {"--no-crystal", "--trace FILE", "--time-limit SECONDS", "--help"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

}  // namespace
