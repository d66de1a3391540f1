// Touch scripts: the parser's forms and errors, and the players by polls and by board time.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "run_board.h"
#include "app/touch_script.h"

namespace {

using app::TouchPress;

TEST(TouchScript, ParsesBothFormsWithComments) {
  std::string text =
      "# a comment line\n"
      "\n"
      "press 10 20 at-poll 5 hold-polls 3   # trailing comment\n"
      "  press-raw 4095 0\tat-ms 1.5 hold-ms 0.25\n"
      "press 799 479 at-ms 0 hold-ms 2\n"
      "press-raw 0 4095 at-poll 1 hold-polls 1\n";
  std::vector<TouchPress> p = app::parseTouchScript(text);
  ASSERT_EQ(p.size(), 4u);
  // Compares the fields that both forms fill. The timing fields are checked apart, since atPoll
  // and holdPolls go with When::Poll, and atMs and holdMs with When::Time.
  auto same = [](const TouchPress& a, int line, bool raw, int x, int y, TouchPress::When when) {
    return a.line == line && a.raw == raw && a.x == x && a.y == y && a.when == when;
  };
  EXPECT_TRUE(same(p[0], 3, false, 10, 20, TouchPress::When::Poll));
  EXPECT_EQ(p[0].atPoll, 5u);
  EXPECT_EQ(p[0].holdPolls, 3u);
  EXPECT_TRUE(same(p[1], 4, true, 4095, 0, TouchPress::When::Time));
  EXPECT_DOUBLE_EQ(p[1].atMs, 1.5);
  EXPECT_DOUBLE_EQ(p[1].holdMs, 0.25);
  EXPECT_TRUE(same(p[2], 5, false, 799, 479, TouchPress::When::Time));
  EXPECT_TRUE(same(p[3], 6, true, 0, 4095, TouchPress::When::Poll));
}

TEST(TouchScript, MalformedLinesNameTheirLine) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL byte. That case passes
    // its length, 30, so that the text after the NUL is kept.
    std::string line;
    const char* says;
  };
  // Each case breaks one rule in an otherwise good line, so the message can be tied to that rule.
  // In the last one both numbers are in range by themselves, but 18445999 + 1.5 = 18446000.5 ends
  // the press past 18446000 ms.
  const Case cases[] = {
      {"tap 10 20 at-poll 1 hold-polls 1", "expected 'press X Y'"},
      {"press 10 at-poll 1 hold-polls 1", "expected"},
      {"press 10 20 at-poll 1 hold-polls 1 extra", "expected"},
      {"press 10 20 at-poll 1 hold-ms 1", "expected"},
      {"press 10 20 at-ms 1 hold-polls 1", "expected"},
      {"press 800 20 at-poll 1 hold-polls 1", "X must be a whole number from 0 to 799"},
      {"press 10 480 at-poll 1 hold-polls 1", "Y must be a whole number from 0 to 479"},
      {"press -1 20 at-poll 1 hold-polls 1", "X must be"},
      {"press-raw 4096 0 at-poll 1 hold-polls 1", "RX must be a whole number from 0 to 4095"},
      {"press-raw 0 1e3 at-poll 1 hold-polls 1", "RY must be"},
      {"press 10 20 at-poll 0 hold-polls 1", "at-poll must be a whole number from 1"},
      {"press 10 20 at-poll 1 hold-polls 0", "hold-polls must be"},
      {"press 10 20 at-poll 2.5 hold-polls 1", "at-poll must be"},
      {"press 10 20 at-ms -1 hold-ms 1", "at-ms must be a number of milliseconds of at least 0"},
      {"press 10 20 at-ms 1 hold-ms 0", "hold-ms must be a number of milliseconds above 0"},
      {"press 10 20 at-ms 1ms hold-ms 1", "at-ms must be"},
      {"press 10 20 at-ms nan hold-ms 1", "at-ms must be"},
      {"press 10 20 at-ms 1e3 hold-ms 1", "at-ms must be"},  // decimal digits only
      {"press 10 20 at-ms 0x10 hold-ms 1", "at-ms must be"},
      {std::string("press 10 20 at-ms 1\0 hold-ms 1", 30), "a NUL byte in the line"},
      // The board clock ends at 18446 s.
      {"press 10 20 at-ms 18446001 hold-ms 1",
       "at-ms must be a number of milliseconds of at least 0 up to 18446000, not '18446001'"},
      {"press 10 20 at-ms 0 hold-ms 1e300", "hold-ms must be"},
      {"press 10 20 at-ms 18445999 hold-ms 1.5", "the press must end by 18446000 ms"},
  };
  for (const Case& c : cases) {
    try {
      // A good press and a comment go first, so the bad line is the third. A parser that skipped
      // comments in its count, or named the first line regardless, would fail the check on e.line.
      app::parseTouchScript("press 1 1 at-poll 1 hold-polls 1\n# fine\n" + c.line + "\n");
      // Reached only when the parser threw nothing. An exception of another type is not caught
      // here, and the test framework reports it as a failure.
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const app::TouchScriptError& e) {
      EXPECT_EQ(e.line, 3) << c.line;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.line << " -> " << e.what();
    }
  }
}

// What editors leave in a text file: a byte-order mark first, CRLF line ends.
TEST(TouchScript, ByteOrderMarkAndCrlf) {
  // The escape \xBF ends at the 'p' because 'p' is no hexadecimal digit. A word starting with a to
  // f there would be taken into the escape, and the literal would have to be split.
  auto presses = app::parseTouchScript(
      "\xEF\xBB\xBFpress 1 2 at-ms 10 hold-ms 5\r\n# note\r\npress-raw 3 4 at-poll 7 hold-polls "
      "8\r\n");
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].x, 1);
  // The carriage return stands right after this number, as it does after the 8 below, so both
  // values show that it is not read as part of the last word.
  EXPECT_EQ(presses[0].holdMs, 5);
  EXPECT_EQ(presses[1].line, 3);
  EXPECT_EQ(presses[1].holdPolls, 8u);
}

// A board with the touch line readable as the firmware reads it. A player built on board() then
// acts through the board alone: the tests only read the pin or move time, and never tell the
// player to press.
class TouchPlayerTest : public BoardTest {
 protected:
  // PC5 as the firmware sets it: input with pull-up.
  void SetUp() override {
    // The base set-up must come first, since it builds the board that the next line writes to.
    BoardTest::SetUp();
    // GPIOC's PUPDR has two bits a pin, so pin 5 has bits 11:10, and 01 there selects the pull-up.
    // Without a press the line then reads high.
    board().write(0x4002080C, 4, 1u << 10);
  }
  // True while the panel is pressed: the line is active low, so bit 5 of GPIOC's IDR is inverted.
  // Each call makes one IDR read, and these reads are what at-poll and hold-polls count, so an
  // extra call shifts every later press of a script.
  bool poll() { return !((board().read(0x40020810, 4) >> 5) & 1); }  // status_touch
};

TEST_F(TouchPlayerTest, PressesByPollSeenByExactlyTheirReads) {
  // Reads count from 1. The first press covers reads 3 and 4, the second read 5, the third would
  // cover 10 to 13, and the fourth wants read 12 for itself.
  app::TouchPlayer player(
      board(),
      app::parseTouchScript("press 100 200 at-poll 3 hold-polls 2\n"
                            "press-raw 7 9 at-poll 5 hold-polls 1\n"  // right after: no gap
                            "press 0 0 at-poll 10 hold-polls 4\n"
                            "press 5 5 at-poll 12 hold-polls 1\n"));  // overlaps the one before
  std::string seen;
  std::vector<uint16_t> raws;
  for (int i = 1; i <= 16; ++i) {
    bool down = poll();
    seen += down ? 'X' : '.';
    // Reads 3 and 5 each fall in a different press. The pin stays low from one to the other, so
    // only the coordinates can show that the second press took over.
    if (down && (i == 3 || i == 5)) {
      board().touch.select(true);
      // The reply to the command byte is dropped, and the next two bytes carry the 12-bit result,
      // high byte first, with three unused bits at the low end. A raw 7 arrives as 0x00 0x38, and
      // 0x38 >> 3 is 7 again.
      uint8_t hi = (board().touch.exchange(0x90), board().touch.exchange(0));
      uint8_t lo = board().touch.exchange(0);
      board().touch.select(false);
      raws.push_back(uint16_t(((hi << 8 | lo) >> 3) & 0xFFF));
    }
  }
  // The later press takes the panel at read 12 and releases it at 13; the earlier one's end
  // (read 14) then has nothing to release.
  EXPECT_EQ(seen, "..XXX....XXX....");
  // The pixel press comes back as the raw value for column 100, while press-raw hands its 7
  // through unchanged.
  EXPECT_EQ(raws, (std::vector<uint16_t>{board().touch.rawForColumn(100), 7}));
  EXPECT_EQ(player.polls(), 16u);
}

TEST_F(TouchPlayerTest, PressesByBoardTime) {
  app::TouchPlayer player(board(), app::parseTouchScript("press 10 10 at-ms 1 hold-ms 0.5\n"
                                                         "press-raw 1 2 at-ms 2 hold-ms 1\n"));
  std::string seen;
  for (int tenthMs = 0; tenthMs <= 32; ++tenthMs) {
    // Samples fall at the middle of each tenth of a millisecond: step 10 is 1.05 ms, the first one
    // pressed, step 14 is 1.45 ms, the last, and step 15 is 1.55 ms, released again. No sample
    // then depends on which side of an edge it falls.
    board().advanceTo(sim::Femtos(2 * tenthMs + 1) * sim::kFsPerMilli / 20);  // between the edges
    board().service();  // as any access or busy-wait pass on the way there would
    seen += poll() ? 'X' : '.';
  }
  // pressed from 1.0 ms to 1.5 ms and from 2.0 ms to 3.0 ms
  EXPECT_EQ(seen, "..........XXXXX.....XXXXXXXXXX...");
}

TEST_F(TouchPlayerTest, PressLateInTheBoardClockKeepsItsTime) {
  // Past 2^63 fs, where a signed conversion of the board time would go wrong.
  app::TouchPlayer player(board(), app::parseTouchScript("press 10 10 at-ms 18445998 hold-ms 1\n"));
  std::string seen;
  // Half a millisecond before the press, in the middle of it and half a millisecond after its end
  // at 18445999 ms.
  for (double ms : {18445997.5, 18445998.5, 18445999.5}) {
    // About 1.84460e19 fs at most, still below 2^64 at about 1.84467e19. A double steps by 2048 fs
    // in this range, which is nothing against the half millisecond to the nearest edge.
    board().advanceTo(sim::Femtos(ms * double(sim::kFsPerMilli)));
    board().service();
    seen += poll() ? 'X' : '.';
  }
  EXPECT_EQ(seen, ".X.");
}

TEST(TouchScriptCommand, BadScriptStopsBeforeTheRun) {
  std::string script = tempPath("touch.txt");
  std::ofstream(script) << "press 1 1 at-poll 1 hold-polls 1\npress 1 1 at-poll 1\n";
  BoardRun r = runBoard({"--touch", script});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.lastErrLine(),
            "board: " + script +
                ":2: expected 'press X Y' or 'press-raw RX RY', then 'at-poll N hold-polls M' "
                "or 'at-ms T hold-ms D'");
  // Nothing creates this file. tempPath gives the same path for the same name within a process, so
  // the expected message can ask for it again.
  r = runBoard({"--touch", tempPath("missing.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.lastErrLine(), "board: cannot read touch script '" + tempPath("missing.txt") +
                                 "': No such file or directory");
}

}  // namespace
