// The root directory dump as a user sees it: whole runs of `board` on card images made by
// mkfs.fat and mcopy, the console compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "fat_image.h"
#include "run_board.h"

namespace {

// The first number changes with the card's fate: 0 here, 1 in the runs without a card or a card
// clock, 3 when the bus-width step fails. f_mount prints 0 in all of these, so it alone doesn't
// show that a volume was found.
const std::string kStatus = " disk_initialize:0\r\nf_mount:0\r\n";

// The three lines of one listed file.
std::string listed(const std::string& shortName, const std::string& longName,
                   const std::string& text) {
  // An empty name or text still gives its labelled line: listed("ZERO.TXT", "", "") is
  // "finfo:ZERO.TXT\r\nfinfo:\r\nfname:\r\n".
  return "finfo:" + shortName + "\r\nfinfo:" + longName + "\r\nfname:" + text + "\r\n";
}

BoardRun runWithCard(const std::string& image, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--sd", image, "--sd-snapshot"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runBoard(args);
}

TEST(Dump, ListsArchiveFilesOfEveryFatType) {
  const std::vector<FatEntry>& entries = mixedRoot();
  // ZERO.TXT shows no text, yet LAST.TXT must follow it. That differs from the empty A.TXT of the
  // edge cases, after which nothing more is listed.
  const std::string expected =
      kStatus + listed("README.TXT", "", "Short name only.") +
      listed("LONGFI~1.TXT", "Long file name example.txt", "A long name.") +
      listed("notes.txt", "", "lower case") + listed("ZERO.TXT", "", "") +
      listed("LAST.TXT", "", "last");
  // A volume's FAT type follows from its cluster count, and FAT32 needs at least 65525 clusters.
  // 40960 KiB is 81920 sectors of 512 bytes, enough with one-sector clusters; 8192 KiB has only
  // 16384, so shrinking the last image would break its row.
  for (auto [bits, kib] : {std::pair{12, 2048u}, {16, 8192u}, {32, 40960u}}) {
    std::string image = tempPath("fat" + std::to_string(bits) + ".img");
    makeFatImage(image, bits, kib, entries);
    BoardRun r = runWithCard(image);
    EXPECT_EQ(r.status, 0) << "FAT" << bits << ": " << r.err;
    EXPECT_EQ(r.out, expected) << "FAT" << bits;
  }
}

TEST(Dump, EdgeCasesOfTheWalk) {
  struct Case {
    const char* what;
    std::vector<FatEntry> entries;
    std::string console;  // after the two status lines
    // Only the halting case sets this, to 3; the others rely on the default.
    int status = 0;
  };
  // With ".txt" added these are 57 + 4 = 61 and 58 + 4 = 62 characters, one on each side of the
  // limit. Past it only the long name's line goes empty; the short name and the text are still
  // printed.
  const std::string name61(57, 'a'), name62(58, 'b');
  // Skipped entries stand last in their directories, so the walk must end properly after passing
  // over one. In the 98-character case the text and "\r" come out, 99 characters, and the "\n" is
  // missing. In the 512-byte case none of the text appears, and the halt message ends in "\n\r",
  // the reverse of the dump's own lines.
  const Case cases[] = {
      {"empty root", {}, ""},
      {"last entry a directory", {{"A.TXT", "a"}, {"SUB", "", true}}, listed("A.TXT", "", "a")},
      {"last entry without the archive bit",
       {{"A.TXT", "a"}, {"B.TXT", "b", false, false}},
       listed("A.TXT", "", "a")},
      {"an empty file ends the dump", {{"A.TXT", ""}, {"B.TXT", "b"}}, listed("A.TXT", "", "")},
      {"61 characters are printed, 62 are not",
       {{name61 + ".txt", "x"}, {name62 + ".txt", "y"}},
       listed("AAAAAA~1.TXT", name61 + ".txt", "x") + listed("BBBBBB~1.TXT", "", "y")},
      {"a character outside the code page",
       {{"smile \xF0\x9F\x98\x80.txt", "s"}},
       listed("SMILE_~1.TXT", "", "s")},
      {"98 characters lose the line end",
       {{"A.TXT", std::string(98, 'q')}},
       "finfo:A.TXT\r\nfinfo:\r\nfname:" + std::string(98, 'q') + "\r"},
      {"512 bytes without a zero halt the system",
       {{"A.TXT", std::string(512, 'z')}},
       "finfo:A.TXT\r\nfinfo:\r\nfname:stdio: increase MAX_STRING_SIZE\n\r",
       3},
  };
  for (const auto& c : cases) {
    std::string image = tempPath("edge.img");
    makeFatImage(image, 16, 8192, c.entries);
    BoardRun r = runWithCard(image);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, kStatus + c.console) << c.what;
  }
}

// An 8.3 name with a blank inside, as another tool may write it: listed with the blank, opened
// by that name, and the dump goes on past it.
TEST(Dump, ShortNameWithABlankInside) {
  std::string image = tempPath("blank_inside.img");
  makeFatImage(image, 12, 2048,
               {{"A.TXT", "a"}, {"XQA.TXT", "the blank stays"}, {"LAST.TXT", "last"}});
  std::string bytes = readFile(image);
  // A directory entry keeps an 8.3 name without its dot, each part padded with blanks: "XQA", five
  // blanks, "TXT", 11 bytes in all. The Q only holds the place of the blank and makes the entry
  // easy to find.
  size_t at = bytes.find("XQA     TXT");
  // Must stop the test here: with npos, at + 1 wraps to 0 and the patch would hit the image's
  // first byte.
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = ' ';
  // The temporary stream closes at the end of this statement, so the whole image is on disk before
  // the board opens it.
  std::ofstream(image, std::ios::binary) << bytes;
  BoardRun r = runWithCard(image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStatus + listed("A.TXT", "", "a") + listed("X A.TXT", "", "the blank stays") +
                       listed("LAST.TXT", "", "last"));
}

TEST(Dump, NoCardOrNoVolumeGivesTheStatusLinesAndTheRunGoesOn) {
  std::string blank = tempPath("blank.img");
  // 4 MiB of zeros is a whole number of 512-byte sectors, so it passes as a card and initializes
  // with 0, but holds no volume to list.
  std::ofstream(blank, std::ios::binary) << std::string(4 << 20, '\0');
  struct Case {
    std::vector<std::string> args;
    std::string console;
  };
  const Case cases[] = {
      {{}, " disk_initialize:1\r\nf_mount:0\r\n"},
      {{"--sd", blank, "--no-card"}, " disk_initialize:1\r\nf_mount:0\r\n"},
      {{"--sd", blank}, kStatus},
      {{"--sd", blank, "--no-crystal"}, " disk_initialize:1\r\nf_mount:0\r\n"},  // no card clock
  };
  for (const auto& c : cases) {
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.lastErrLine().starts_with("board: main returned")) << r.lastErrLine();
    EXPECT_EQ(r.out, c.console);
  }
}

TEST(Dump, FaultsAndLogReachTheCard) {
  std::string image = tempPath("log.img"), log = tempPath("card.log");
  makeFatImage(image, 16, 8192, {{"A.TXT", "a"}});
  // ACMD6 unanswered: the card comes up but the bus-width step fails, both times.
  BoardRun r = runWithCard(
      image, {"--sd-fault", "acmd6:timeout@1", "--sd-fault", "acmd6:timeout@2", "--sd-log", log});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " disk_initialize:3\r\nf_mount:0\r\n");
  std::string text = readFile(log);
  // The log line starts with the board time in milliseconds; the fraction is left open. The
  // searches below start at " ms " so that they don't depend on the time.
  EXPECT_TRUE(text.starts_with("4409."))
      << "first command at the end of the pause: " << text.substr(0, 80);
  EXPECT_NE(text.find(" ms CMD0 GO_IDLE_STATE arg 0x00000000 -> no response idle -> idle\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ms ACMD6 SET_BUS_WIDTH arg 0x00000000 -> no response tran -> tran\n"),
            std::string::npos)
      << text;
  // f_mount printed 0 all the same, so the log is what proves that no block was read after the
  // failed start.
  EXPECT_EQ(text.find("READ_SINGLE_BLOCK"), std::string::npos) << "nothing read";
}

TEST(Dump, CardOptionErrors) {
  std::string odd = tempPath("odd.img");
  std::ofstream(odd, std::ios::binary) << std::string(1000, '\0');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 1000 bytes is one sector and 488 bytes over, hence the message with 512. The last row has the
  // same bad image but must name the fault, so the fault option is reported ahead of the image
  // size, and alone, as the one-line check demands.
  const Case cases[] = {
      {{"--sd", "/nonexistent-dir/card.img"}, "/nonexistent-dir/card.img"},
      {{"--sd", odd}, "512"},
      {{"--sd", odd, "--sd-fault", "cmd99:melt"}, "cmd99:melt"},
  };
  for (const auto& c : cases) {
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

// Typed bytes are answered from the receive interrupt while the dump prints: each reply
// comes whole between two characters of the dump, and the dump's own text stays complete.
TEST(Dump, ConsoleInputDuringTheDump) {
  std::vector<FatEntry> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back({"FILE" + std::to_string(i) + ".TXT",
                       "The text of file " + std::to_string(i) + ", long enough to take a while."});
  std::string image = tempPath("typed.img");
  makeFatImage(image, 16, 8192, entries);
  // The same card without typed bytes gives the text that the dump must still have once the
  // replies are taken out.
  BoardRun quiet = runWithCard(image);
  ASSERT_EQ(quiet.status, 0) << quiet.err;

  std::string one = tempPath("one.txt"), burst = tempPath("burst.txt");
  std::ofstream(one, std::ios::binary) << "k";
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += char('a' + i % 26);
  std::ofstream(burst, std::ios::binary) << letters;
  // The dump starts about 4.41 s into the run; 4.42 s is after its first status line.
  for (const auto& [typed, minReplies] : {std::pair{one, 1}, std::pair{burst, 3}}) {
    BoardRun r = runWithCard(image, {"--uart-in", typed, "--uart-at", "4420"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto [dump, answered] = splitReplies(r.out);
    // One answered character stands for one reply. Only a minimum is asked for, since a burst of
    // 200 can outrun the receiver and lose bytes.
    int replies = int(answered.size());
    EXPECT_GE(replies, minReplies) << r.out;
    EXPECT_EQ(dump, quiet.out) << "the dump lost or changed characters";
    // A missing "USART" would give npos, the largest value, and pass here; the count of replies
    // above covers that case.
    EXPECT_GT(r.out.find("USART"), r.out.find("disk_initialize"))
        << "replies come after the first status line";
  }
}

// The dump's code page 936 names: converted on a terminal (unless told raw), exactly as sent
// anywhere else.
TEST(Dump, NamesOnATerminalInItsCharacterSet) {
  const std::string image = tempPath("cp936.img");
  // Two characters, three bytes each in UTF-8 and two each in code page 936, so the two expected
  // strings can't be mistaken for each other.
  makeFatImage(image, 16, 8192, {{"\xE4\xB8\xAD\xE6\x96\x87.txt", "x"}});  // UTF-8
  const std::string utf8 = "finfo:\xE4\xB8\xAD\xE6\x96\x87.txt",
                    cp936 = "finfo:\xD6\xD0\xCE\xC4.txt";
  struct Case {
    bool terminal;
    std::vector<std::string> extra;
    // A reference, so utf8 and cp936 must outlive the table.
    const std::string& shows;
  } cases[] = {
      {true, {}, utf8},
      {true, {"--console-charset", "raw"}, cp936},
      {false, {"--console-charset", "cp936"}, cp936},  // a file: the bytes as sent
  };
  for (const Case& c : cases) {
    RunSetup setup;
    setup.stdoutTerminal = c.terminal;
    // Fixes the terminal's character set to UTF-8, whatever locale the tests are started in.
    setup.locale = "C.UTF-8";
    std::vector<std::string> args = {"--sd", image, "--sd-snapshot"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    BoardRun r = runBoard(args, setup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.terminal << " " << r.out;
  }
}

}  // namespace
