// Whole runs that end or are started in ways a user may not have meant: closed descriptors,
// signals, closed pipes, odd card images. Nothing is lost, and every loss is said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_board.h"

namespace {

std::string blankCard(const std::string& name, uint64_t bytes) {
  std::string path = tempPath(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(bytes, '\0');
  return path;
}

// No file the run opens may take descriptor 1 or 2: the console's text or the last line would
// be written into it.
TEST(NothingLost, ClosedStandardDescriptors) {
  const std::string card = blankCard("closed.img", 1 << 20), trace = tempPath("closed.trace");
  for (bool out : {true, false}) {
    SCOPED_TRACE(out ? "standard output closed" : "standard error closed");
    RunSetup setup;
    setup.closeStdout = out;
    setup.closeStderr = !out;
    BoardRun r = runBoard({"--sd", card, "--trace", trace, "--time-limit", "0.5"}, setup);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(readFile(card), std::string(1 << 20, '\0')) << "the card's image was written";
    std::string t = readFile(trace);
    ASSERT_FALSE(t.empty());
    // Every line of the trace is an access: "T ms 0xADDR W R|W 0xVALUE".
    for (size_t at = 0; at < t.size();) {
      size_t nl = t.find('\n', at);
      ASSERT_NE(nl, std::string::npos);
      std::string line = t.substr(at, nl - at);
      ASSERT_NE(line.find(" ms 0x"), std::string::npos) << line;
      at = nl + 1;
    }
  }
}

// A signal ends the run as closing the window does: every output finished, the last line
// naming it, the shell's status for it. The pseudo-terminal holds the run at its start until
// the signal comes, so the test knows when to send it.
TEST(NothingLost, SignalEndsTheRunWithEveryOutput) {
  for (auto [signal, name, status] :
       {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
    SCOPED_TRACE(name);
    const std::string panel = tempPath("signal.png"), raw = tempPath("signal.raw"),
                      trace = tempPath("signal.trace");
    for (const auto& f : {panel, raw, trace}) std::filesystem::remove(f);
    RunSetup setup;
    setup.signal = signal;
    setup.signalAfter = "the board starts when a terminal opens it";
    BoardRun r =
        runBoard({"--uart", "pty", "--panel", panel, "--panel-raw", raw, "--trace", trace}, setup);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.lastErrLine(),
              std::string("board: ended by ") + name + " after 0.0 ms of board time");
    EXPECT_FALSE(readFile(panel).empty());
    EXPECT_EQ(readFile(raw).size(), 800u * 480 * 2);
    std::string t = readFile(trace);
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n') << "the trace's buffered tail is written";
  }
}

// A console nobody reads is a write error like a full disk, and the run's other outputs are
// written all the same.
TEST(NothingLost, ClosedPipeOnTheConsole) {
  const std::string panel = tempPath("pipe.png");
  std::filesystem::remove(panel);
  RunSetup setup;
  setup.stdoutPipeClosed = true;
  BoardRun r = runBoard({"--panel", panel}, setup);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("board: cannot write console output to standard output: Broken pipe\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned after ")) << r.err;
  EXPECT_FALSE(readFile(panel).empty());
}

// A picture the run never got to is said, and an old file of that name cannot pass for it.
TEST(NothingLost, SnapshotNeverTaken) {
  const std::string early = tempPath("early.png"), late = tempPath("late.png");
  std::ofstream(late) << "an older run's picture";
  BoardRun r =
      runBoard({"--snapshot", "100:" + early, "--snapshot", "5000:" + late, "--time-limit", "0.5"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("board: panel picture '" + late +
                       "' at 5000.0 ms never taken (the run ended at 500.0 ms); the old file "
                       "is removed\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(late));
  EXPECT_FALSE(readFile(early).empty());
  EXPECT_EQ(r.err.find(early), std::string::npos) << "taken: nothing to say";
}

// The card log is this run's, even without a card: an older one's lines do not stay.
TEST(NothingLost, CardLogWithoutACard) {
  const std::string log = tempPath("nocard.log");
  for (std::vector<std::string> slot :
       {std::vector<std::string>{}, std::vector<std::string>{"--sd", "x.img", "--no-card"}}) {
    std::ofstream(log) << "CMD0 from an older run\n";
    slot.insert(slot.end(), {"--sd-log", log, "--time-limit", "0.2"});
    BoardRun r = runBoard(slot);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(readFile(log), "");
  }
  // Without --sd they are refused; with --no-card the slot is empty, and that is said.
  BoardRun r = runBoard({"--sd", "x.img", "--no-card", "--card", "sdhc", "--time-limit", "0.1"});
  EXPECT_NE(r.err.find("board: the SD slot is empty (--no-card): --sd-fault and --card need a "
                       "card\n"),
            std::string::npos)
      << r.err;
}

// Any whole number of blocks is a card, said once; what is no image is refused before it is
// opened, with what is wrong with it.
TEST(NothingLost, CardImagesOfAnySize) {
  const std::string odd = blankCard("odd.img", (1 << 20) + 512);
  BoardRun r = runBoard({"--sd", odd, "--time-limit", "0.2"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("board: SD card image " + odd +
                       ": card of 2052 blocks; the image's 2049 blocks are at its start\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::filesystem::file_size(odd), (1u << 20) + 512) << "nothing written: same size";
  // A card exactly as large says nothing of it.
  BoardRun exact = runBoard({"--sd", blankCard("exact.img", 1 << 20), "--time-limit", "0.2"});
  EXPECT_EQ(exact.err.find("card of"), std::string::npos) << exact.err;

  const std::string fifo = tempPath("card.fifo"), empty = blankCard("empty.img", 0);
  ::unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (auto [image, message] :
       {std::pair{fifo, "board: cannot read SD card image '" + fifo + "': not a regular file"},
        std::pair{empty, "board: SD card image " + empty + ": the image is empty"}}) {
    BoardRun bad = runBoard({"--sd", image});  // a FIFO would hang it if it were opened
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.lastErrLine(), message);
  }
}

// Read-only by its mode, even for root, who could open it for writing.
TEST(NothingLost, ReadOnlyImageIsWriteProtected) {
  const std::string card = blankCard("ro.img", 1 << 20);
  ::chmod(card.c_str(), 0444);
  BoardRun r = runBoard({"--sd", card, "--time-limit", "0.1"});
  EXPECT_NE(
      r.err.find("board: SD card image " + card + " is read-only: the card is write-protected\n"),
      std::string::npos)
      << r.err;
}

// Faults that never had their effect are listed at the end; the run itself is not failed.
TEST(NothingLost, FaultsThatNeverFired) {
  const std::string card = blankCard("faults.img", 1 << 20);
  BoardRun r = runBoard({"--sd", card, "--sd-fault", "cmd0:crc", "--sd-fault", "acmd41:crc",
                         "--sd-fault", "cmd8:crc", "--sd-fault", "write:crc", "--sd-fault",
                         "read:crc@999", "--sd-fault", "r6:error@2", "--time-limit", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("board: SD card faults never fired: cmd0:crc, acmd41:crc, write:crc, "
                       "read:crc@999, r6:error@2\n"),
            std::string::npos)
      << r.err;
  BoardRun pair =
      runBoard({"--sd", card, "--sd-fault", "cmd17:crc@2", "--sd-fault", "cmd17:timeout@2"});
  EXPECT_EQ(pair.status, 2);
  EXPECT_EQ(pair.lastErrLine(),
            "board: SD card faults 'cmd17:crc@2' and 'cmd17:timeout@2' aim at the same event; "
            "give one");
}

// Typed bytes the receiver could not take are counted, not passed over.
TEST(NothingLost, OverrunBytesCounted) {
  const std::string typed = tempPath("typed100.txt");
  std::ofstream(typed) << std::string(100, 'x');
  BoardRun r = runBoard({"--uart-in", typed});
  EXPECT_EQ(r.status, 0) << r.err;
  ConsoleText text = splitReplies(r.out);
  const size_t answered = text.answered.size();
  EXPECT_GT(answered, 0u);
  EXPECT_NE(r.err.find("board: " + std::to_string(100 - answered) +
                       " typed bytes lost to receiver overrun"),
            std::string::npos)
      << r.err;
}

// Outputs through links and with long names; "-" as the console.
TEST(NothingLost, OutputPaths) {
  const std::string target = tempPath("target.png"), link = tempPath("link.png");
  std::filesystem::remove(link);
  std::ofstream(target) << "old";
  std::filesystem::create_symlink(target, link);
  const std::string longName = tempPath(std::string(250, 'p') + ".png");
  BoardRun r = runBoard({"--panel", link, "--snapshot", "100:" + longName, "--console", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
  EXPECT_TRUE(readFile(target).starts_with("\x89PNG")) << "written through it";
  EXPECT_TRUE(readFile(longName).starts_with("\x89PNG"));
  EXPECT_FALSE(r.out.empty()) << "the console on standard output";
  EXPECT_FALSE(std::filesystem::exists("-"));
}

}  // namespace
