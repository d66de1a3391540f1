// The `board` command as a user runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "run_board.h"
#include "app/options.h"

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
  // The clock set-up is over within the first millisecond; the panel traffic after it is not
  // needed.
  BoardRun r = runBoard({"--trace", trace, "--time-limit", "0.001"});
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.lastErrLine(),
            "board: stopped: board time limit of 1 ms reached after 1.0 ms of board time");
  std::string t = readFile(trace);
  // The first access is the reset handler's read of CPACR (read-modify-write).
  EXPECT_EQ(t.substr(0, t.find('\n')), "0.000063 ms 0xE000ED88 32 R 0x00000000");
  EXPECT_NE(t.find(" 0xE000ED08 32 W 0x08000000\n"), std::string::npos);  // VTOR
}

// The limit is named as it was asked, not rounded.
TEST(BoardCommand, TimeLimitNamedAsAsked) {
  for (auto [limit, words] : {std::pair{"4.4095", "limit of 4409.5 ms "},
                              {"0.0000015", "limit of 0.0015 ms "},
                              {"2", "limit of 2000 ms "},
                              {"0.123456789012345", "limit of 123.456789012345 ms "}}) {
    BoardRun r = runBoard({"--no-crystal", "--console", "/dev/null", "--time-limit", limit});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.lastErrLine().find(words), std::string::npos) << r.lastErrLine();
  }
}

TEST(BoardCommand, SnapshotIsThePanelAtThatBoardTime) {
  std::string shot = tempPath("shot.png"), later = tempPath("later.png"), end = tempPath("end.png");
  // 3 s is inside the pause after the test screen; the run itself stops at 3.5 s.
  BoardRun a = runBoard(
      {"--snapshot", "3000:" + shot, "--snapshot", "9000:" + later, "--time-limit", "3.5"});
  BoardRun b = runBoard({"--panel", end, "--time-limit", "3"});
  EXPECT_EQ(a.status, 1) << "a picture never taken is an output not written: " << a.err;
  EXPECT_EQ(b.status, 3) << b.err;
  EXPECT_FALSE(readFile(shot).empty());
  EXPECT_EQ(readFile(shot), readFile(end));
  EXPECT_EQ(readFile(later), "") << "a run that ends earlier takes no picture";
}

// The exit status and message of runs refused or spoilt by their files. A refused run leaves
// every file it names as it was; an output that loses bytes fails the run, named with the reason.
TEST(BoardCommand, ExitStatusForUnusableFiles) {
  std::string keep = tempPath("keep.png"), typed = tempPath("typed.txt"), dir = tempPath("dir");
  std::string card = tempPath("blank.img"), missing = "/nonexistent-dir/x";
  mkdir(dir.c_str(), 0755);
  std::ofstream(card, std::ios::binary) << std::string(1 << 20, '\0');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // a whole line of standard error
  };
  const std::string full = "No space left on device";
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option '--bogus' (see --help)"},
      {{"--panel", keep, "--trace", missing},
       2,
       "cannot write trace file '" + missing + "': No such file or directory"},
      {{"--panel", keep, "--console", missing},
       2,
       "cannot write console file '" + missing + "': No such file or directory"},
      {{"--panel", keep, "--snapshot", "10:" + missing},
       2,
       "cannot write panel picture '" + missing + "': No such file or directory"},
      {{"--panel", keep, "--panel-raw", dir},
       2,
       "cannot write panel file '" + dir + "': Is a directory"},
      {{"--panel", keep, "--uart-in", missing},
       2,
       "cannot read console input file '" + missing + "': No such file or directory"},
      {{"--panel", keep, "--uart-in", dir},
       2,
       "cannot read console input file '" + dir + "': Is a directory"},
      {{"--console", keep, "--touch", dir},
       2,
       "cannot read touch script '" + dir + "': Is a directory"},
      {{"--trace", keep, "--sd", dir},
       2,
       "cannot read SD card image '" + dir + "': Is a directory"},
      {{"--uart-in", typed, "--console", typed},
       2,
       "--console '" + typed + "' and --uart-in '" + typed +
           "' are the same file; give each its own"},
      {{"--trace", "/dev/full", "--time-limit", "0.01"},
       1,
       "cannot write trace file '/dev/full': " + full},
      {{"--console", "/dev/full", "--uart-in", typed},
       1,
       "cannot write console file '/dev/full': " + full},
      {{"--sd", card, "--sd-snapshot", "--sd-log", "/dev/full"},
       1,
       "cannot write card log file '/dev/full': " + full},
  };
  for (const auto& c : cases) {
    std::ofstream(keep) << "old picture";
    std::ofstream(typed) << "typed";
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(("\n" + r.err).find("\nboard: " + c.message + "\n"), std::string::npos) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err, "board: " + c.message + "\n") << "nothing runs";
      EXPECT_EQ(readFile(keep), "old picture") << c.message;
      EXPECT_EQ(readFile(typed), "typed") << c.message;
    }
  }
  BoardRun help = runBoard({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, app::helpText());
}

}  // namespace
