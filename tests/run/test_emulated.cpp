// The flash image in the emulated core against the firmware built for the PC: for the whole-run
// fixtures of the other run tests, both builds leave the same console bytes, the same panel, the
// same card command sequence and the same exit status. Board time is not compared (the emulator
// counts one cycle an instruction, the PC build estimates its busy loops), so touches are placed
// by poll and typed bytes by the receiver's start, not by board time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fat_image.h"
#include "run_board.h"

namespace {

constexpr unsigned kWidth = 800, kHeight = 480;

struct Row {
  std::string name;
  // Makes the row's files and gives the options. Both runs take the same files (mkfs.fat gives
  // each volume a new serial number); --sd-snapshot keeps the card as it was for the second.
  std::function<std::vector<std::string>()> options;
  bool typed = false;  // console input: replies may fall between other characters
};

void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

std::vector<std::string> withCard(const std::string& image, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--sd", image, "--sd-snapshot"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string fatImage(const std::string& name, int bits, unsigned kib,
                     const std::vector<FatEntry>& entries) {
  std::string image = tempPath(name);
  makeFatImage(image, bits, kib, entries);
  return image;
}

std::string demoCard() {
  std::string image = tempPath("demo.img");
  std::remove(image.c_str());
  shell(std::string(SOURCE_DIR) + "/tools/sdcard/make_demo_card.sh " + image);
  return image;
}

std::string blankCard() {
  std::string image = tempPath("blank.img");
  std::ofstream(image, std::ios::binary) << std::string(4 << 20, '\0');
  return image;
}

std::string textFile(const std::string& name, const std::string& text) {
  std::string path = tempPath(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<FatEntry> sixFiles() {
  std::vector<FatEntry> entries;
  for (int i = 0; i < 6; ++i)
    entries.push_back({"FILE" + std::to_string(i) + ".TXT",
                       "The text of file " + std::to_string(i) + ", long enough to take a while."});
  return entries;
}

std::string letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

// Polls count from the canvas's first read of the pen-down line: tile t, pixel i.
std::string touchAt(unsigned x, unsigned y, unsigned tile, unsigned pixel, unsigned hold) {
  return textFile("touch.txt", "press " + std::to_string(x) + " " + std::to_string(y) +
                                   " at-poll " + std::to_string(tile * 1600 + pixel + 1) +
                                   " hold-polls " + std::to_string(hold) + "\n");
}

std::vector<std::string> touch(std::string script, std::vector<std::string> args = {}) {
  args.insert(args.end(), {"--touch", script});
  return args;
}

std::vector<std::string> typed(const std::string& text, std::vector<std::string> args = {}) {
  args.insert(args.end(), {"--uart-in", textFile("typed.txt", text)});
  return args;
}

// Runs that differ only on the board's side (an empty slot given by --no-card, presses after the
// last poll) are left out: the firmware sees the same as in another row, and an emulated run
// under the sanitizers takes some 45 s.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"DemoCard", [] { return withCard(demoCard()); }},
      {"Fat12", [] { return withCard(fatImage("fat12.img", 12, 2048, mixedRoot())); }},
      {"Fat16", [] { return withCard(fatImage("fat16.img", 16, 8192, mixedRoot())); }},
      {"Fat32", [] { return withCard(fatImage("fat32.img", 32, 40960, mixedRoot())); }},
      {"EmptyRoot", [] { return withCard(fatImage("empty.img", 16, 8192, {})); }},
      {"EmptyFileEndsTheDump",
       [] {
         return withCard(fatImage("e.img", 16, 8192, {{"A.TXT", ""}, {"B.TXT", "b"}}));
       }},
      {"LongNameLimit",
       [] {
         return withCard(fatImage(
             "n.img", 16, 8192,
             {{std::string(57, 'a') + ".txt", "x"}, {std::string(58, 'b') + ".txt", "y"}}));
       }},
      {"NameOutsideTheCodePage",
       [] {
         return withCard(fatImage("cp.img", 16, 8192, {{"smile \xF0\x9F\x98\x80.txt", "s"}}));
       }},
      {"LineEndLost",
       [] {
         return withCard(fatImage("q.img", 16, 8192, {{"A.TXT", std::string(98, 'q')}}));
       }},
      {"FormatterHalt",
       [] {
         return withCard(fatImage("z.img", 16, 8192, {{"A.TXT", std::string(512, 'z')}}));
       }},
      {"NoCard", [] { return std::vector<std::string>{}; }},
      {"NoCrystal", [] { return std::vector<std::string>{"--no-crystal"}; }},
      {"NoCrystalWithCard", [] { return withCard(demoCard(), {"--no-crystal"}); }},
      {"CardWithoutVolume", [] { return withCard(blankCard()); }},
      {"SdscV1Card",
       [] {
         return withCard(demoCard(), {"--card", "sdsc-v1"});
       }},
      {"SdhcCard",
       [] {
         return withCard(demoCard(), {"--card", "sdhc"});
       }},
      {"BusWidthUnanswered",
       [] {
         return withCard(demoCard(),
                         {"--sd-fault", "acmd6:timeout@1", "--sd-fault", "acmd6:timeout@2"});
       }},
      {"ReadCrcError",
       [] {
         return withCard(demoCard(), {"--sd-fault", "read:crc@1"});
       }},
      {"ReadTimeout",
       [] {
         return withCard(demoCard(), {"--sd-fault", "read:timeout@3"});
       }},
      {"CardStaysBusy",
       [] {
         return withCard(demoCard(), {"--sd-fault", "busy"});
       }},
      {"CardLocked",
       [] {
         return withCard(demoCard(), {"--sd-fault", "locked"});
       }},
      {"TouchWithMarks", [] { return touch(touchAt(600, 10, 0, 700, 5)); }},
      {"TouchWithoutMark", [] { return touch(touchAt(400, 300, 20, 1000, 1)); }},
      {"TouchInTheLastTile", [] { return touch(touchAt(10, 10, 199, 1500, 1)); }},
      {"TouchOnTheDemoCard",
       [] { return touch(touchAt(300, 160, 3, 200, 40), withCard(demoCard())); }},
      {"Ili9325Panel",
       [] {
         return std::vector<std::string>{"--panel-id", "0x9325"};
       }},
      {"TypedWithoutCard", [] { return typed("abc"); }, true},
      // Main returns before 4.5 s of board time in both builds (about 3.9 s emulated).
      {"TypedAfterMainReturned",
       [] {
         return typed("abc", {"--uart-at", "5000"});
       },
       true},
      {"TypedDuringTheDump",
       [] { return typed("k", withCard(fatImage("six.img", 16, 8192, sixFiles()))); }, true},
      {"BurstDuringTheDump",
       [] { return typed(letters(200), withCard(fatImage("six.img", 16, 8192, sixFiles()))); },
       true},
      {"TypedIntoTheHalt",
       [] {
         return typed("hi", withCard(fatImage("a.img", 16, 8192, {{"A.TXT", letters(200)}})));
       },
       true},
  };
  return all;
}

std::string shown(const std::string& s, size_t from, size_t n = 24) {
  std::string out;
  for (char c : s.substr(from, n)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < ' ' || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(c)));
      out += hex;
    } else
      out += c;
  }
  return "\"" + out + "\"";
}

// Empty when equal; else where the bytes first part and what follows there on each side.
std::string textDifference(const std::string& pc, const std::string& emulated) {
  if (pc == emulated) return "";
  size_t i = 0;
  while (i < pc.size() && i < emulated.size() && pc[i] == emulated[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(pc.size()) +
         " (PC) and " + std::to_string(emulated.size()) + " (emulated): PC " + shown(pc, i) +
         ", emulated " + shown(emulated, i);
}

std::string panelDifference(const std::string& pc, const std::string& emulated) {
  const size_t bytes = size_t(kWidth) * kHeight * 2;
  if (pc.size() != bytes || emulated.size() != bytes)
    return "panel file of " + std::to_string(pc.size()) + " (PC) and " +
           std::to_string(emulated.size()) + " (emulated) bytes";
  size_t differing = 0, first = 0;
  for (size_t p = 0; p < bytes / 2; ++p)
    if (pc.compare(2 * p, 2, emulated, 2 * p, 2) != 0 && differing++ == 0) first = p;
  if (differing == 0) return "";
  auto word = [first](const std::string& f) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X",
                  unsigned(uint8_t(f[2 * first]) | uint8_t(f[2 * first + 1]) << 8));
    return std::string(hex);
  };
  return std::to_string(differing) + " pixels differ, first at (" + std::to_string(first % kWidth) +
         ", " + std::to_string(first / kWidth) + "): PC " + word(pc) + ", emulated " +
         word(emulated);
}

// The card log without its board times: the commands, answers and blocks in order.
std::string withoutTimes(const std::string& log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size() - 1;
    std::string line = log.substr(at, nl + 1 - at);
    size_t ms = line.find(" ms ");
    out += ms == std::string::npos ? line : line.substr(ms + 4);
    at = nl + 1;
  }
  return out;
}

// How the run ended, without the board time it ended at.
std::string ending(const BoardRun& r) {
  std::string last = r.lastErrLine();
  return last.substr(0, last.find(" after "));
}

struct Outcome {
  std::vector<std::string> args;
  BoardRun run;
  std::string console, panel, cardLog;
};

Outcome runOnce(std::vector<std::string> args, bool emulated) {
  std::string console = tempPath("console.txt"), panel = tempPath("panel.raw"),
              log = tempPath("card.log");
  for (const auto& f : {console, panel, log}) std::remove(f.c_str());
  if (emulated) args.insert(args.begin(), {"--image", FIRMWARE_ELF});
  args.insert(args.end(), {"--console", console, "--panel-raw", panel, "--sd-log", log});
  Outcome o{args, runBoard(args), "", "", ""};
  o.console = readFile(console);
  o.panel = readFile(panel);
  o.cardLog = withoutTimes(readFile(log));
  return o;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Emulated : public ::testing::TestWithParam<Row> {};

TEST_P(Emulated, SameAsThePcBuild) {
  if (::access(FIRMWARE_ELF, R_OK) != 0)
    GTEST_SKIP() << FIRMWARE_ELF << " not built (make firmware): nothing to compare";
  const Row& row = GetParam();
  const std::vector<std::string> args = row.options();
  Outcome pc = runOnce(args, false), em = runOnce(args, true);
  SCOPED_TRACE("emulated run: board " + joined(em.args));

  ASSERT_NE(("\n" + em.run.err).find("\nboard: emulated "), std::string::npos)
      << "not the emulated core:\n"
      << em.run.err;
  EXPECT_EQ(em.run.status, pc.run.status) << "PC:\n" << pc.run.err << "emulated:\n" << em.run.err;
  EXPECT_EQ(ending(em.run), ending(pc.run));
  EXPECT_EQ(em.run.out, pc.run.out);
  EXPECT_FALSE(pc.console.empty()) << "every run prints the card's status lines";
  if (row.typed) {
    auto [pcFlow, pcAnswered] = splitReplies(pc.console);
    auto [emFlow, emAnswered] = splitReplies(em.console);
    EXPECT_EQ(textDifference(pcFlow, emFlow), "") << "main flow";
    EXPECT_EQ(emAnswered, pcAnswered) << "the characters the replies answered";
  } else {
    EXPECT_EQ(textDifference(pc.console, em.console), "");
  }
  EXPECT_EQ(panelDifference(pc.panel, em.panel), "");
  EXPECT_EQ(textDifference(pc.cardLog, em.cardLog), "") << "card log without board times";
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Emulated, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
