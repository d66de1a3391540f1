// Whole runs with --vcd, read back by tools nobody here wrote: sigrok-cli's decoders give the
// console's bytes, the touch controller's frames and the card's commands; GTKWave's vcd2fst
// converts the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fat_image.h"
#include "run_board.h"
#include "vcd_fixture.h"

namespace {

std::string card() {
  std::string image = tempPath("card.img");
  makeFatImage(image, 16, 8192, mixedRoot());
  return image;
}

// The file's times only grow, and it ends with a newline.
void expectWellFormed(const std::string& vcd) {
  std::string text = readFile(vcd);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("$enddefinitions $end\n"), std::string::npos);
  std::istringstream in(text);
  long long last = -1;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '#') {
      long long t = std::stoll(line.substr(1));
      ASSERT_GT(t, last) << line;
      last = t;
    }
  // GTKWave's converter takes it without a word.
  std::string fst = vcd + ".fst";
  EXPECT_EQ(vcdtest::run("vcd2fst '" + vcd + "' '" + fst + "' && echo converted", true),
            "converted\n");
}

TEST(VcdRun, ConsoleBytesDecodedFromUsart1Tx) {
  std::string vcd = tempPath("run.vcd"), console = tempPath("console.txt");
  // The default lines: one-bit lines alone, since sigrok-cli 0.7's VCD input ends, silently,
  // at the first change of a multi-bit line.
  BoardRun r = runBoard({"--sd", card(), "--sd-snapshot", "--console", console, "--vcd", vcd});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string sent = readFile(console);
  ASSERT_GT(sent.size(), 100u);
  EXPECT_EQ(vcdtest::hexBytes(
                vcdtest::decode(vcd, 250'000, "uart:tx=tx:baudrate=115200", "uart=tx-data")),
            sent);
  expectWellFormed(vcd);
}

TEST(VcdRun, CardCommandsDecodedFromSdioAsTheCardLogHasThem) {
  std::string vcd = tempPath("sd.vcd"), log = tempPath("sd.log");
  BoardRun r = runBoard({"--sd", card(), "--sd-snapshot", "--sd-log", log, "--console", "/dev/null",
                         "--vcd", vcd, "--vcd-lines", "sdio"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "4409.733702 ms CMD8 SEND_IF_COND arg 0x000001AA -> ..." -> "CMD8 0x000001aa"
  std::string expected;
  std::istringstream lines(readFile(log));
  std::regex command(R"(^\S+ ms A?CMD(\d+) \S+ arg 0x([0-9A-F]{8}) )");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, command)) continue;
    std::string arg = m[2];
    for (char& c : arg) c = char(std::tolower(c));
    expected += "CMD" + std::string(m[1]) + " 0x" + arg + "\n";
  }
  ASSERT_GT(expected.size(), 200u);
  // 10 ns samples: four a period of the fastest card clock.
  std::string got = vcdtest::hostCommands(vcd, 10'000, "cmd", "ck");
  EXPECT_EQ(got, expected);
  expectWellFormed(vcd);
}

// The data register's values the firmware wrote (sent) or read (received), from the bus trace.
std::string spiBytes(const std::string& trace, char direction) {
  std::string bytes;
  std::istringstream lines(readFile(trace));
  std::regex access(R"(^\S+ ms 0x40003C0C +\d+ ([RW]) 0x([0-9A-F]+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, access) && m[1] == direction)
      bytes += char(std::stoul(m[2], nullptr, 16));
  }
  return bytes;
}

TEST(VcdRun, TouchFramesDecodedFromSpi3AsTheDriverSentAndReceivedThem) {
  std::string vcd = tempPath("touch.vcd"), trace = tempPath("touch.trace"),
              script = tempPath("touch.txt");
  std::ofstream(script) << "press 400 240 at-poll 1 hold-polls 40\n";
  BoardRun r = runBoard({"--touch", script, "--console", "/dev/null", "--trace", trace, "--vcd",
                         vcd, "--vcd-lines", "spi3,usart1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string sent = spiBytes(trace, 'W'), received = spiBytes(trace, 'R');
  ASSERT_GT(sent.size(), 30u);
  ASSERT_NE(received.find_first_not_of('\0'), std::string::npos);
  // The driver's mode: clock idle low, data sampled on the first edge, chip select on nss.
  std::string spi = "spi:clk=sck:mosi=mosi:miso=miso:cs=nss:cpol=0:cpha=0";
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 10'000, spi, "spi=mosi-data")), sent);
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 10'000, spi, "spi=miso-data")), received);
  // The pen line went down for the press and came back.
  std::string text = readFile(vcd);
  std::smatch pen;
  ASSERT_TRUE(std::regex_search(text, pen, std::regex(R"(\$var wire 1 (\S+) pen \$end)")));
  EXPECT_NE(text.find("\n0" + pen[1].str() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\n1" + pen[1].str() + "\n"), std::string::npos);
  expectWellFormed(vcd);
}

// The panel bus's data as one-bit lines, which sigrok-cli's parallel decoder reads: the low
// byte of every word the controller's bring-up wrote (the decoder shows a word when the next
// clock comes, so the last one stays unshown).
TEST(VcdRun, PanelWritesDecodedFromTheDataBusBits) {
  std::string vcd = tempPath("panel.vcd"), trace = tempPath("panel.trace");
  BoardRun r = runBoard({"--console", "/dev/null", "--time-limit", "0.2", "--trace", trace, "--vcd",
                         vcd, "--vcd-lines", "fsmc:bits"});
  ASSERT_EQ(r.status, 3) << r.err;
  std::string expected;
  std::istringstream lines(readFile(trace));
  std::regex write(R"(^\S+ ms 0x6F0[01]0000 16 W 0x([0-9A-F]{4})$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, write)) expected += char(std::stoul(m[1], nullptr, 16) & 0xFF);
  }
  ASSERT_GT(expected.size(), 40u);
  expected.pop_back();
  std::string decoder = "parallel:clk=nwe";
  for (int b = 0; b < 8; ++b) decoder += ":d" + std::to_string(b) + "=d" + std::to_string(b);
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 1000, decoder, "parallel=items")), expected);
  std::string text = readFile(vcd);
  EXPECT_NE(text.find("$var wire 1 4 d15 $end\n"), std::string::npos);
  EXPECT_EQ(text.find(" d [15:0] "), std::string::npos);
  expectWellFormed(vcd);
}

TEST(VcdRun, FlashImageConsoleAndExceptionsRecorded) {
  std::string vcd = tempPath("image.vcd"), console = tempPath("image.txt"),
              typed = tempPath("typed.txt");
  std::ofstream(typed) << "ab";
  BoardRun r = runBoard({"--image", FIRMWARE_ELF, "--console", console, "--uart-in", typed, "--vcd",
                         vcd, "--vcd-lines", "usart1,core"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = readFile(vcd);
  // USART1's interrupt (IRQ 37, exception 53) entered and left for each typed byte.
  EXPECT_NE(text.find("b110101 !\n"), std::string::npos);
  expectWellFormed(vcd);
  // sigrok-cli 0.7 reads scalar lines only: the same file without the core's vector values.
  std::string scalar = tempPath("scalar.vcd");
  std::ofstream out(scalar);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.empty() || line[0] != 'b') out << line << '\n';
  out.close();
  vcd = scalar;
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 250'000, "uart:tx=tx", "uart=tx-data")),
            readFile(console));
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 250'000, "uart:rx=rx", "uart=rx-data")), "ab");
}

// Small runs at the edges: what the file holds, and that it is whole.
TEST(VcdRun, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string holds;     // text the file must contain
    std::string lacksAny;  // text it must not
  } cases[] = {
      {"a line that never changes: its value at the start, the run's end",
       {"--time-limit", "0.05", "--vcd-lines", "gpio.pi15"},
       "\n#0\n$dumpvars\nz!\n$end\n#500000",
       "\n0!"},
      {"the default lines: every group of one-bit lines",
       {"--time-limit", "0.05"},
       "$scope module gpio $end",
       "$scope module core $end"},
      {"the default lines: not the panel bus",
       {"--time-limit", "0.05"},
       "$scope module sdio $end",
       "$scope module fsmc $end"},
      {"the panel bus when asked, its data a vector",
       {"--time-limit", "0.05", "--vcd-lines", "fsmc"},
       "$var wire 16 % d [15:0] $end",
       "$scope module gpio $end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string vcd = tempPath("edge.vcd");
    std::vector<std::string> args = {"--console", "/dev/null", "--vcd", vcd};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoardRun r = runBoard(args);
    EXPECT_EQ(r.status, 3) << r.err;  // the time limit
    std::string text = readFile(vcd);
    EXPECT_NE(text.find(c.holds), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find(c.lacksAny), std::string::npos);
    expectWellFormed(vcd);
  }
}

// A run that ends while a model has drawn a token ahead (a card command, a console byte) ends
// the file at its end: nothing later, and the end's time last, as any other run's file.
TEST(VcdRun, EndedInsideATokenTheFileStopsAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    long long endPs;
  } cases[] = {
      {"the time limit inside the card's bring-up",
       {"--sd", card(), "--sd-snapshot", "--time-limit", "4.4096", "--vcd-lines", "sdio"},
       4409600000000},
      {"the time limit inside the first console byte",
       {"--time-limit", "4.41104", "--vcd-lines", "usart1"},
       4411040000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string vcd = tempPath("ended.vcd");
    std::vector<std::string> args = {"--console", "/dev/null", "--vcd", vcd};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoardRun r = runBoard(args);
    EXPECT_EQ(r.status, 3) << r.err;
    std::istringstream in(readFile(vcd));
    long long last = -1, busy = 0;
    std::string lastLine;
    for (std::string line; std::getline(in, line); lastLine = line)
      if (!line.empty() && line[0] == '#') {
        last = std::stoll(line.substr(1));
        busy += last > c.endPs - 50'000'000;  // the lines changed in the last 50 us
      }
    // the run ends at the first access after the limit
    EXPECT_EQ(lastLine, "#" + std::to_string(last));
    EXPECT_GE(last, c.endPs);
    EXPECT_LT(last, c.endPs + 1'000'000);
    EXPECT_GE(busy, 2);
    expectWellFormed(vcd);
  }
}

// A refused run leaves no file; a file that cannot be written is exit 1 naming it.
TEST(VcdRun, RefusedRunsLeaveNoFileWriteErrorsNameIt) {
  std::string vcd = tempPath("refused.vcd");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--vcd", vcd, "--vcd-lines", "usart1,sdio.clk"}, "--vcd-lines: the board has no line"},
      {{"--vcd", vcd, "--vcd-window", "5:1"}, "--vcd-window needs FROM:TO"},
      {{"--vcd-lines", "usart1"}, "--vcd-lines needs --vcd"},
      {{"--vcd", vcd, "--touch", tempPath("missing.txt")}, "cannot read touch script"},
      {{"--vcd", vcd, "--trace", vcd}, "are the same file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    BoardRun r = runBoard(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(access(vcd.c_str(), F_OK), 0);
  }
  BoardRun r = runBoard({"--time-limit", "0.01", "--console", "/dev/null", "--vcd", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("board: cannot write VCD file '/dev/full': No space left on device"),
            std::string::npos)
      << r.err;
  // A window the run never reaches: no values, named, the file gone; one that opens at the
  // time limit (the run ends at the first access after it) holds the values there.
  for (const char* window : {"10.01:60", "10:60"}) {
    SCOPED_TRACE(window);
    std::ofstream(vcd) << "an older run's file";
    r = runBoard({"--no-crystal", "--time-limit", "0.01", "--console", "/dev/null", "--vcd", vcd,
                  "--vcd-window", window});
    bool opens = std::string(window) == "10:60";
    EXPECT_EQ(r.status, opens ? 3 : 1) << r.err;
    EXPECT_EQ(r.err.find("board: VCD file '" + vcd +
                         "' has no values: its window from 10.0 ms never opened (the run ended "
                         "at 10.0 ms); the file is removed\n") != std::string::npos,
              !opens)
        << r.err;
    EXPECT_EQ(access(vcd.c_str(), F_OK) == 0, opens);
    if (opens) {
      EXPECT_NE(readFile(vcd).find("#10000000000\n$dumpvars\n"), std::string::npos);
    }
  }
}

}  // namespace
