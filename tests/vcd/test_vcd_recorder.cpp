// The VCD recorder: the file's format and order, the window, holds and lookbacks, and that it
// keeps no more than what is still on the wires.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "app/options.h"
#include "sim/core/board.h"
#include "sim/core/probe.h"
#include "sim/board/stm32f407.h"
#include "sim/record/vcd_recorder.h"
#include "stm32f4xx.h"
#include "vcd_fixture.h"

namespace {

using sim::Femtos;
using sim::record::VcdRecorder;
using sim::record::Window;
constexpr Femtos ps = 1000;

struct Lines {
  Lines() { setenv("SOURCE_DATE_EPOCH", "0", 1); }
  sim::Board board;
  sim::Probe a{board, "g1", "a", 1, 0};
  sim::Probe bus{board, "g1", "bus", 4, sim::Probe::kFloating};
  sim::Probe b{board, "g2", "b", 1, 1};
  sim::Probe quiet{board, "g3", "quiet", 1, 1};
};

constexpr const char* kHeader =
    "$date 1970-01-01 00:00:00 UTC $end\n"
    "$version board, the simulated board $end\n"
    "$timescale 1 ps $end\n"
    "$scope module g1 $end\n"
    "$var wire 1 ! a $end\n"
    "$var wire 4 \" bus [3:0] $end\n"
    "$upscope $end\n"
    "$scope module g2 $end\n"
    "$var wire 1 # b $end\n"
    "$upscope $end\n"
    "$scope module g3 $end\n"
    "$var wire 1 $ quiet $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";

// One run of the lines: changes reported early and late, a hold, a lookback, a value repeated.
std::string record(Window window, uint64_t* late = nullptr) {
  Lines l;
  l.b.setLookback(50 * ps);
  VcdRecorder r(l.board, "g1,g2,g3.quiet", window);
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  l.board.advanceTo(100 * ps);
  l.a.report(100 * ps, 1);
  l.bus.report(300 * ps, 0xA);  // ahead of the board's time
  l.b.hold(200 * ps);           // a token from 200 ps on, reported when it has ended
  l.board.advanceTo(1000 * ps);
  l.a.report(1000 * ps, 0);
  l.b.report(250 * ps, 0);
  l.b.report(400 * ps, 1);
  l.b.release();
  l.a.report(1000 * ps, 0);    // the same value again: nothing new
  l.b.report(980 * ps, 0);     // within its lookback
  l.bus.report(1200 * ps, 3);  // ahead
  l.bus.report(1300 * ps, sim::Probe::kFloating);
  l.board.advanceTo(1500 * ps);
  r.finish(l.board.now());
  if (late) *late = r.moved();
  return out.text;
}

TEST(VcdRecorder, WholeFileInTimeOrderWithHeldAndLateChangesInPlace) {
  uint64_t late = 1;
  EXPECT_EQ(record({}, &late), std::string(kHeader) +
                                   "#0\n$dumpvars\n0!\nbz \"\n1#\n1$\n$end\n"
                                   "#100\n1!\n#250\n0#\n#300\nb1010 \"\n#400\n1#\n"
                                   "#980\n0#\n#1000\n0!\n#1200\nb11 \"\n#1300\nbz \"\n#1500\n");
  EXPECT_EQ(late, 0u);
}

TEST(VcdRecorder, WindowStartsWithEveryValueAndEndsAtItsEnd) {
  struct Case {
    Window window;
    std::string body;
  } cases[] = {
      // values as they stand at 300 ps, the changes from there, the end of the window
      {{300 * ps, 1100 * ps},
       "#300\n$dumpvars\n1!\nb1010 \"\n0#\n1$\n$end\n#400\n1#\n#980\n0#\n"
       "#1000\n0!\n#1100\n"},
      // a change exactly at the window's end is outside it; one at its start inside
      {{250 * ps, 1200 * ps},
       "#250\n$dumpvars\n1!\nbz \"\n0#\n1$\n$end\n#300\nb1010 \"\n#400\n1#\n"
       "#980\n0#\n#1000\n0!\n#1200\n"},
      // a window that opens after the run ended: the header alone
      {{2000 * ps, 3000 * ps}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(record(c.window), kHeader + c.body);
  }
}

TEST(VcdRecorder, KeepsOnlyWhatIsStillOnTheWires) {
  Lines l;
  VcdRecorder r(l.board, "g1.a");
  std::FILE* sink = std::fopen("/dev/null", "w");
  sim::record::StreamOutput out(sink);
  r.open(out);
  r.start();
  size_t most = 0;
  for (int i = 0; i < 200000; ++i) {
    Femtos t = Femtos(i) * 1000 * ps;
    l.board.advanceTo(t);
    // each change is reported a little ahead, as a frame's edges are
    l.a.report(t + 300 * ps, uint32_t(i & 1));
    l.a.report(t + 600 * ps, uint32_t(~i & 1));
    most = std::max(most, r.waiting());
  }
  EXPECT_LE(most, 4u);
  r.finish(l.board.now());
  std::fclose(sink);
}

TEST(VcdRecorder, LinesAndGroupsByNameUnknownOnesRefused) {
  Lines l;
  for (const char* ok : {"g1", "g2.b", "g1.bus,g3", "g1.bus0", "g1.bus3", "g1:bits", "g2:bits"})
    EXPECT_NO_THROW(VcdRecorder(l.board, ok));
  for (const char* bad : {"g4", "g1.c", "g1,", "a", "g1.bus4", "g1.bus01", "g1.a0", "g1.bus-1",
                          "g4:bits", "g1.a:bits"}) {
    SCOPED_TRACE(bad);
    try {
      VcdRecorder r(l.board, bad);
      ADD_FAILURE() << "accepted";
    } catch (const sim::record::LineError& e) {
      EXPECT_NE(std::string(e.what()).find("no line or group"), std::string::npos);
    }
  }
}

// A multi-bit line's bits as one-bit lines beside it, 'z' while it floats.
TEST(VcdRecorder, BitsOfAVectorAsLinesOfTheirOwn) {
  Lines l;
  VcdRecorder r(l.board, "g1.bus,g1.bus3,g1.bus0");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  l.board.advanceTo(1000 * ps);
  l.bus.report(100 * ps, 0x9);
  l.bus.report(200 * ps, 0x1);
  l.bus.report(300 * ps, sim::Probe::kFloating);
  l.board.advanceTo(2000 * ps);
  r.finish(l.board.now());
  EXPECT_EQ(out.text.substr(out.text.find("$scope")),
            "$scope module g1 $end\n$var wire 4 ! bus [3:0] $end\n$var wire 1 \" bus0 $end\n"
            "$var wire 1 # bus3 $end\n$upscope $end\n$enddefinitions $end\n"
            "#0\n$dumpvars\nbz !\nz\"\nz#\n$end\n#100\nb1001 !\n1\"\n1#\n#200\nb1 !\n0#\n"
            "#300\nbz !\nz\"\nz#\n#2000\n");
}

TEST(VcdRecorder, WindowOption) {
  auto w = app::parseVcdWindow("0.5:250");
  EXPECT_EQ(w.from, sim::fromMillis(0.5));
  EXPECT_EQ(w.to, sim::fromMillis(250));
  EXPECT_EQ(app::parseVcdWindow("0:18446000").to, sim::fromMillis(18446000));
  // decimal as every board time: no hex, exponent, sign or space
  for (const char* bad :
       {"", "5", "5:", ":5", "5:5", "6:5", "-1:5", "a:5", "0:1e99", "0x10:20", "4.4e3:4420", "+1:2",
        " 1:2", "1: 2", "-0:1", "inf:5", "1:nan", "0:18446000.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(app::parseVcdWindow(bad), app::UsageError);
  }
}

}  // namespace

namespace {

// The lines --help lists come from the board's probes, group by group in the order they were
// made, long groups cut to their ends.
TEST(VcdLines, ListedFromTheBoardsProbes) {
  sim::Stm32f407Board board;
  EXPECT_EQ(sim::record::lineList(board),
            "  core    exception (9 bits)\n"
            "  fsmc    ne4 noe nwe a15 d (16 bits)\n"
            "  usart1  tx rx\n"
            "  sdio    ck cmd d0 d1 d2 d3\n"
            "  spi3    sck mosi miso nss pen\n"
            "  gpio    pa0 ... pi15 (144 lines)\n");
}

// The README's list of groups names the probes' lines, as --help's list does.
TEST(VcdLines, ReadmeNamesEveryLineOfTheBoard) {
  sim::Stm32f407Board board;
  std::string expected;
  std::istringstream rows(sim::record::lineList(board));
  for (std::string row; std::getline(rows, row);) {
    row = std::regex_replace(row, std::regex(R"( \(\d+ lines\)$)"), "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(row, m, std::regex(R"(  (\S+) +(.*))"))) << row;
    expected += m[1].str() + ": " + m[2].str() + "\n";
  }
  std::string readme = vcdtest::readFile(SOURCE_DIR "/README.md");
  size_t at = readme.find("The groups (`--help` lists every line):\n\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream in(readme.substr(readme.find("\n\n", at) + 2));
  std::string listed;
  std::string bullet;
  auto take = [&] {
    if (bullet.empty()) return;
    // "- `spi3`: `sck`, `mosi` ... and `pen` (PC5): each frame ..." -> "spi3: sck mosi ... pen"
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bullet, m, std::regex(R"(^- `(\w+)`: (.*?[`)]): )"))) << bullet;
    std::string names, part = m[2];
    std::regex token(R"(`([^`]+)`( \(\d+ bits\))?|(\.\.\.))");
    for (auto t = std::sregex_iterator(part.begin(), part.end(), token);
         t != std::sregex_iterator(); ++t)
      names +=
          (names.empty() ? "" : " ") + ((*t)[3].matched ? "..." : (*t)[1].str() + (*t)[2].str());
    listed += m[1].str() + ": " + names + "\n";
    bullet.clear();
  };
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.rfind("- ", 0) == 0) take();
    bullet += (bullet.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  take();
  std::vector<std::string> a, b;
  std::istringstream ea(expected), lb(listed);
  for (std::string l; std::getline(ea, l);) a.push_back(l);
  for (std::string l; std::getline(lb, l);) b.push_back(l);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, a);
}

// A frame cut short by a reset: its edges up to the reset, then the idle lines; the file's
// times in order and nothing left waiting.
TEST(VcdLines, SpiFrameCutByAPeripheralReset) {
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  sim::Stm32f407Board board;
  board.makeCurrent();
  SystemInit();
  board.write(0x40023840, 4, 1u << 15);  // SPI3 clock
  board.spi3.wire([] { return true; });
  VcdRecorder r(board, "spi3.sck,spi3.mosi");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  constexpr uint32_t CR1 = 0x40003C00, DR = 0x40003C0C;
  // Master, software slave select high, PCLK1 / 256 (164 kHz: a bit every 6.1 us)
  board.write(CR1, 4, sim::Spi::MSTR | sim::Spi::SSI | sim::Spi::SSM | (7u << 3) | sim::Spi::SPE);
  sim::Femtos t0 = board.now();
  board.write(DR, 4, 0xA5);
  board.advanceTo(t0 + 23 * sim::kFsPerMicro);  // in the fourth bit, the clock high
  EXPECT_GT(r.waiting(), 0u);
  board.write(0x40023820, 4, 1u << 15);  // SPI3RST
  board.write(0x40023820, 4, 0);
  board.advanceTo(t0 + 100 * sim::kFsPerMicro);
  r.finish(board.now());
  EXPECT_EQ(r.moved(), 0u);
  std::string text = out.text;
  // 0xA5 cut in its fourth bit: mosi 1 0 1 0 (the first as it already was), four clock rises,
  // the clock low at the reset
  std::vector<std::string> changes;
  std::istringstream in(text.substr(text.find("$end\n", text.find("$dumpvars")) + 5));
  for (std::string line; std::getline(in, line);) changes.push_back(line);
  int sckRises = 0, mosiChanges = 0;
  for (const auto& c : changes) {
    sckRises += c == "1!";
    mosiChanges += c == "0\"" || c == "1\"";
  }
  EXPECT_EQ(sckRises, 4) << text;
  EXPECT_EQ(mosiChanges, 3) << text;
  EXPECT_EQ(changes[changes.size() - 2], "0!") << text;  // the clock stops low at the reset
}

}  // namespace

namespace {

// A pin as its mode, pull and outside drivers make it: floating, driven, pulled, held.
TEST(VcdLines, GpioPinLevelsAndFloating) {
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  sim::Stm32f407Board board;
  VcdRecorder r(board, "gpio.pa0");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  constexpr uint32_t MODER = 0x40020000, PUPDR = 0x4002000C, ODR = 0x40020014;
  uint32_t moder = board.read(MODER, 4) & ~3u, pupdr = board.read(PUPDR, 4) & ~3u;
  auto step = [&](auto change) {
    board.advanceCycles(1000);
    change();
  };
  step([&] { board.write(MODER, 4, moder | 1); });  // output, ODR 0: low
  step([&] { board.write(ODR, 4, 1); });            // high
  step([&] { board.write(MODER, 4, moder); });      // input, no pull: floating
  step([&] { board.write(PUPDR, 4, pupdr | 2); });  // pulled down
  step([&] { board.gpio('A').drive(0, true); });    // a part drives it high
  step([&] { board.gpio('A').release(0); });        // pulled down again
  step([&] { board.write(PUPDR, 4, pupdr); });      // floating
  board.advanceCycles(1000);
  r.finish(board.now());
  std::string text = out.text;
  std::string body = text.substr(text.find("$dumpvars"));
  // 16 MHz: 1000 cycles are 62.5 us, each step's own access a few cycles more
  std::string values;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (line.size() == 2 && line[1] == '!') values += line[0];
  EXPECT_EQ(values, "z01z010z");
}

}  // namespace

namespace {

// The writer takes times in order only: anything earlier than a time written is refused.
TEST(VcdWriter, RefusesATimeBeforeOneWritten) {
  vcdtest::TextOutput out;
  sim::record::VcdWriter w(out, {{"g", "a", 1}, {"g", "v", 3}}, "today");
  w.header();
  w.dumpVars(0, {0, 5});
  w.change(10, 0, 1);
  w.change(10, 1, 5);  // as shown: nothing written
  w.change(12, 1, sim::record::VcdWriter::kFloating);
  EXPECT_THROW(w.change(11, 0, 0), std::logic_error);
  EXPECT_THROW(w.end(11), std::logic_error);
  w.end(12);
  w.end(20);
  EXPECT_EQ(out.text.substr(out.text.find("$enddefinitions")),
            "$enddefinitions $end\n#0\n$dumpvars\n0!\nb101 \"\n$end\n#10\n1!\n#12\nbz \"\n#20\n");
}

// A change reported later than a time already written stands at that time, counted.
TEST(VcdRecorder, ChangeBehindTheWrittenTimeMovedAndCounted) {
  Lines l;
  VcdRecorder r(l.board, "g1.a,g2.b");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  l.board.advanceTo(1000 * ps);
  l.a.report(1000 * ps, 1);
  l.board.advanceTo(2000 * ps);
  l.a.report(2000 * ps, 0);  // written up to 1000 ps
  l.b.report(500 * ps, 0);   // no lookback allows this
  l.board.advanceTo(3000 * ps);
  r.finish(l.board.now());
  EXPECT_EQ(r.moved(), 1u);
  EXPECT_EQ(out.text.substr(out.text.find("$dumpvars")),
            "$dumpvars\n0!\n1\"\n$end\n#1000\n1!\n0\"\n#2000\n0!\n#3000\n");
}

}  // namespace

namespace {

// Several changes of one line for one instant: the last reported stands, whether the instant
// is a femtosecond or only the same picosecond, and a line back where it was shows nothing.
TEST(VcdRecorder, LastChangeForAnInstantStands) {
  Lines l;
  VcdRecorder r(l.board, "g1");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  l.board.advanceTo(100 * ps);
  l.a.report(200 * ps, 1);
  l.a.report(200 * ps, 0);
  l.a.report(200 * ps, 1);  // a: 1 at 200
  l.bus.report(300 * ps, 5);
  l.bus.report(300 * ps + 400, 6);  // the same picosecond, later: 6
  l.bus.report(300 * ps, 7);        // reported last, but earlier in that picosecond
  l.a.report(400 * ps, 0);
  l.a.report(400 * ps + 999, 1);  // back to 1 within the picosecond: nothing at 400
  l.board.advanceTo(1000 * ps);
  r.finish(l.board.now());
  EXPECT_EQ(r.moved(), 0u);
  EXPECT_EQ(out.text.substr(out.text.find("$dumpvars")),
            "$dumpvars\n0!\nbz \"\n$end\n#200\n1!\n#300\nb110 \"\n#1000\n");
}

// The run's end cuts what a model drew ahead of it (the rest of a frame): nothing later is
// written, and the end's time comes last, also when a line is held or looks back.
TEST(VcdRecorder, WhatWasDrawnAheadOfTheEndIsLeftOut) {
  Lines l;
  l.b.setLookback(50 * ps);
  VcdRecorder r(l.board, "g1,g2");
  vcdtest::TextOutput out;
  r.open(out);
  r.start();
  l.board.advanceTo(1000 * ps);
  l.a.hold(900 * ps);
  l.a.report(950 * ps, 1);
  l.a.report(1000 * ps, 0);  // at the end itself: kept
  l.a.report(1100 * ps, 1);
  l.b.report(980 * ps, 0);
  l.bus.report(1000 * ps + 1, 3);  // a femtosecond after the end
  r.finish(l.board.now());
  EXPECT_EQ(out.text.substr(out.text.find("$dumpvars")),
            "$dumpvars\n0!\nbz \"\n1#\n$end\n#950\n1!\n#980\n0#\n#1000\n0!\n");
}

}  // namespace
