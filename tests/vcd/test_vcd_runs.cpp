// Whole runs with --vcd, read back by tools nobody here wrote: sigrok-cli's decoders give the
// console's bytes, the touch controller's frames and the card's commands; GTKWave's vcd2fst
// converts the file.
#include <gtest/gtest.h>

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
  // Every group but the vectors (core, fsmc): sigrok-cli 0.7's VCD input stops at the first
  // multi-bit value ("Unexpected vector format!").
  BoardRun r = runBoard({"--sd", card(), "--sd-snapshot", "--console", console, "--vcd", vcd,
                         "--vcd-lines", "usart1,spi3,sdio,gpio"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string sent = readFile(console);
  ASSERT_GT(sent.size(), 100u);
  EXPECT_EQ(vcdtest::hexBytes(vcdtest::decode(vcd, 250'000, "uart:tx=tx:baudrate=115200", "uart=tx-data")), sent);
  expectWellFormed(vcd);
}

TEST(VcdRun, CardCommandsDecodedFromSdioAsTheCardLogHasThem) {
  std::string vcd = tempPath("sd.vcd"), log = tempPath("sd.log");
  BoardRun r = runBoard({"--sd", card(), "--sd-snapshot", "--sd-log", log, "--console",
                         "/dev/null", "--vcd", vcd, "--vcd-lines", "sdio"});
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

}  // namespace
