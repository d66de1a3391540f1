// The console options of the `board` command, and what a whole run does with typed bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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

// What the end of the run says became of the typed bytes: answered, lost to overrun, come while
// the receiver was off.
struct TypedCounts {
  uint64_t answered = 0, typed = 0, off = 0, overrun = 0;
};

TypedCounts typedCounts(const std::string& err) {
  TypedCounts c;
  std::smatch m;
  if (std::regex_search(err, m, std::regex("\nboard: (\\d+) of (\\d+) typed bytes answered\n"))) {
    c.answered = std::stoull(m[1]);
    c.typed = std::stoull(m[2]);
  }
  if (std::regex_search(
          err, m,
          std::regex("\nboard: (\\d+) typed bytes came while the console's receiver was off")))
    c.off = std::stoull(m[1]);
  if (std::regex_search(err, m, std::regex("\nboard: (\\d+) typed bytes lost to receiver overrun")))
    c.overrun = std::stoull(m[1]);
  return c;
}

// Every typed byte is counted once at the end of the run, whether it came before the receiver
// was on, in a burst faster than the firmware answers (whose replies hold main back until the
// burst is over), or after main had returned; the answered ones are those the console shows
// replies to, in the order they were typed.
TEST(ConsoleRun, EveryTypedByteIsCountedOnce) {
  struct Case {
    size_t length;
    std::vector<std::string> start;  // none: from the receiver's start
    bool image;
  };
  std::vector<Case> cases;
  for (size_t length : {1, 2, 7, 100})
    for (const auto& start :
         {std::vector<std::string>{}, {"--uart-at", "1"}, {"--uart-at", "5000"}})
      cases.push_back({length, start, false});
  cases.push_back({2000, {}, false});
  for (size_t length : {7, 2000}) cases.push_back({length, {}, true});
  cases.push_back({7, {"--uart-at", "5000"}, true});
  const std::string typedFile = tempPath("typed.txt"), console = tempPath("console.txt");
  for (const Case& c : cases) {
    std::string typed;
    for (size_t i = 0; i < c.length; ++i) typed += char('a' + i % 26);
    std::ofstream(typedFile, std::ios::binary) << typed;
    std::vector<std::string> args = {"--uart-in", typedFile, "--console", console};
    args.insert(args.end(), c.start.begin(), c.start.end());
    if (c.image) args.insert(args.end(), {"--image", FIRMWARE_ELF});
    BoardRun r = runBoard(args);
    SCOPED_TRACE(std::to_string(c.length) + " bytes" +
                 (c.start.empty() ? "" : " at " + c.start[1]) + (c.image ? " (image)" : "") + "\n" +
                 r.err);
    EXPECT_EQ(r.status, 0);
    const TypedCounts n = typedCounts("\n" + r.err);
    EXPECT_EQ(n.typed, c.length);
    EXPECT_EQ(n.answered + n.off + n.overrun, c.length);
    const std::string answered = splitReplies(readFile(console)).answered;
    EXPECT_EQ(n.answered, answered.size());
    // the replies quote typed bytes in their order
    size_t at = 0;
    for (char ch : answered)
      if (at != std::string::npos && (at = typed.find(ch, at)) != std::string::npos) ++at;
    EXPECT_NE(at, std::string::npos) << answered;
    if (!c.start.empty()) {
      EXPECT_EQ(n.off, c.length) << "the receiver was not on, or main had returned";
    } else {
      EXPECT_GT(n.answered, 0u);
      EXPECT_EQ(n.off, 0u);
    }
  }
}

}  // namespace
