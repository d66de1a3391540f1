// The touch module against the SPI3, converter, GPIO and panel models: set-up, sampling,
// acceptance, marks and text, the idle time-out, glyph tables and placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "TouchPanel/TouchPanel.h"
#include "board_fixture.h"
#include "lcd/lcd.h"
#include "panel_trace.h"
#include "app/touch_script.h"
#include "stm32f4xx.h"

namespace {

constexpr uint16_t kWhite = 0xFFFF, kRed = 0xF800, kMark = 0x00FF;

// Stands in for the converter: logs chip select and every byte, answers from a script.
struct ScriptedConverter : sim::SpiDevice {
  std::vector<std::string> log;
  // One reply is used up per byte sent; once the script runs out the converter answers 0.
  std::deque<uint8_t> replies;
  void select(bool s) override { log.push_back(s ? "cs-low" : "cs-high"); }
  uint8_t exchange(uint8_t mosi) override {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", mosi);
    log.push_back(b);
    uint8_t r = replies.empty() ? 0 : replies.front();
    if (!replies.empty()) replies.pop_front();
    return r;
  }
};

class TouchTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    record(false);
    LCD_CtrlLinesConfig();
    LCD_FSMCConfig();
    board().gpio('B').drive(1, true);  // panel out of reset
    TP_Init();
    // Tp_pix is a global of the module, so a value from an earlier test could otherwise carry
    // over.
    Tp_pix = {0, 0};
  }
  uint16_t px(unsigned x, unsigned y) { return board().panel.pixel(x, y); }
  // Runs point() with the panel pressed at raw (rx, ry) for the first poll.
  uint64_t pointAfterPress(uint16_t rx, uint16_t ry, std::vector<app::TouchPress> more = {}) {
    app::TouchPress p;
    p.raw = true;
    p.x = rx;
    p.y = ry;
    p.atPoll = 1;
    p.holdPolls = 1;
    // The first press goes to the front, which keeps the script in poll order. point() returns by
    // its idle time-out, so polls() then gives the number of polls up to that moment.
    more.insert(more.begin(), p);
    app::TouchPlayer player(board(), more);
    point();
    return player.polls();
  }
};

TEST_F(TouchTest, InitLeavesPinsAndPortAsConfigured) {
  // A fresh board, since SetUp has already run TP_Init: what is checked below must come from the
  // one call recorded.
  makeBoard({});
  record(true);
  TP_Init();
  record(false);

  EXPECT_EQ(RCC->AHB1ENR & 0x7u, 0x7u);
  EXPECT_NE(RCC->APB1ENR & (1u << 15), 0u);
  // The final register value would not show whether the reset was pulsed, so the writes are taken
  // from the trace: bit 15 set, then cleared.
  std::vector<uint32_t> reset;
  for (const auto& a : accesses())
    if (a.write && a.addr == RCC_BASE + 0x20) reset.push_back(a.value & (1u << 15));
  EXPECT_EQ(reset, (std::vector<uint32_t>{1u << 15, 0}));  // SPI3 reset pulsed

  struct Pin {
    GPIO_TypeDef* port;
    unsigned pin, mode, speed, otype, pupd, af;
  };
  const Pin pins[] = {
      {GPIOB, 3, 2, 3, 0, 1, 6},  {GPIOB, 4, 2, 3, 0, 1, 6}, {GPIOC, 12, 2, 3, 0, 1, 6},
      {GPIOA, 15, 1, 3, 0, 1, 0}, {GPIOC, 5, 0, 0, 0, 1, 0},  // an input: speed and output type
                                                              // stay as they were
  };
  for (const Pin& p : pins) {
    SCOPED_TRACE(p.pin);
    EXPECT_EQ((p.port->MODER >> (2 * p.pin)) & 3, p.mode);
    EXPECT_EQ((p.port->OSPEEDR >> (2 * p.pin)) & 3, p.speed);
    EXPECT_EQ((p.port->OTYPER >> p.pin) & 1, p.otype);
    EXPECT_EQ((p.port->PUPDR >> (2 * p.pin)) & 3, p.pupd);
    // The alternate function matters just for pins in mode 2. It has four bits a pin, so pin 12 is
    // in AFR[1] at shift 16.
    if (p.mode == 2) {
      EXPECT_EQ((p.port->AFR[p.pin / 8] >> (4 * (p.pin % 8))) & 0xF, p.af);
    }
  }
  EXPECT_NE(GPIOA->ODR & (1u << 15), 0u);  // converter deselected

  // Master, software NSS held high, PCLK1 / 32, mode 0, 8 bits, MSB first, enabled.
  EXPECT_EQ(uint32_t(SPI3->CR1), 0x0364u);
  EXPECT_EQ(uint32_t(SPI3->CR2), 0u);
  EXPECT_EQ(uint32_t(SPI3->CRCPR), 7u);
  EXPECT_EQ(uint32_t(SPI3->I2SCFGR), 0u);
}

TEST_F(TouchTest, ConversionFramesAndResultBits) {
  ScriptedConverter conv;
  board().spi3.attach(&conv);
  struct Case {
    uint8_t hi, lo;
    int32_t want;
  };
  // The result is the two reply bytes less the top bit and the low three: 0x1234 >> 3 = 0x246, and
  // 0x7FF8 gives 0xFFF = 4095. 0x8000 and 0x0007 hold nothing but dropped bits, so both give 0.
  const Case cases[] = {{0x40, 0x00, 2048},
                        {0x7F, 0xF8, 4095},
                        {0x80, 0x00, 0},
                        {0x00, 0x07, 0},
                        {0x12, 0x34, 0x246}};
  for (const Case& c : cases) {
    conv.log.clear();
    conv.replies = {0xFF, c.hi, c.lo};  // the byte during the control byte is dropped
    EXPECT_EQ(Read_X(), c.want) << std::hex << int(c.hi) << " " << int(c.lo);
    EXPECT_EQ(conv.log, (std::vector<std::string>{"cs-low", "90", "00", "00", "cs-high"}));
  }
  conv.log.clear();
  // Y is converted first (D0) and X second (90), so the first three replies belong to y.
  conv.replies = {0, 0x40, 0x00, 0, 0x20, 0x00};
  pix_ p = AD7843();
  EXPECT_EQ(conv.log, (std::vector<std::string>{"cs-low", "D0", "00", "00", "cs-high", "cs-low",
                                                "90", "00", "00", "cs-high"}));
  EXPECT_EQ(p.y, 2048u);
  EXPECT_EQ(p.x, 1024u);
  // conv is a local, so the board gets its own converter back before conv is destroyed.
  board().spi3.attach(&board().touch);
}

TEST_F(TouchTest, DelayUsPassCounts) {
  // Each count is 13 tests of the inner counter, one pass of 6 cycles each; the outer
  // counter is 16 bits, so 65535 is the largest count that ends.
  const struct {
    uint32_t n;
    uint64_t passes;
  } cases[] = {{0, 0}, {1, 13}, {2, 26}, {65535, 65535 * 13}};
  const sim::Femtos pass = 6 * sim::fsPerCycle(board().cpuHz());
  // Recording lets the last check show that the delay is a plain loop that touches no peripheral.
  // As an example of the times, a count of 2 is 26 passes, or 156 cycles.
  record(true);
  for (const auto& c : cases) {
    sim::Femtos t0 = board().now();
    DelayUS(c.n);
    EXPECT_EQ(board().now() - t0, c.passes * pass) << "DelayUS(" << c.n << ")";
  }
  EXPECT_TRUE(accesses().empty());
}

TEST_F(TouchTest, StatusFollowsPenLine) {
  EXPECT_EQ(status_touch(), 0);
  board().touch.press(100, 100);
  EXPECT_EQ(status_touch(), 1);
  board().touch.release();
  EXPECT_EQ(status_touch(), 0);
}

TEST_F(TouchTest, MakpixAcceptsWithinNine) {
  struct Case {
    pix_ a, b;
    uint8_t ok;
  };
  // The limit is a difference of 9 on each axis. The swapped pairs check that its sign does not
  // matter, and the last row does so at the ends of the 12-bit range.
  const Case cases[] = {
      {{1000, 2000}, {1009, 1991}, 1}, {{1009, 1991}, {1000, 2000}, 1},
      {{1000, 2000}, {1010, 2000}, 0}, {{1010, 2000}, {1000, 2000}, 0},
      {{1000, 2000}, {1000, 2010}, 0}, {{0, 4095}, {9, 4086}, 1},
  };
  for (const Case& c : cases) {
    // A value that no case uses, so a rejected pair that still wrote Tp_pix would show.
    Tp_pix = {7, 7};
    EXPECT_EQ(Makpix(c.a, c.b), c.ok) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
    pix_ want = c.ok ? c.a : pix_{7, 7};  // the first pair, not an average
    EXPECT_EQ(Tp_pix.x, want.x);
    EXPECT_EQ(Tp_pix.y, want.y);
  }
}

TEST_F(TouchTest, InttostrFiveDigits) {
  char s[7];
  // Five digits and the terminator take six bytes; the seventh must keep its z, which shows that
  // nothing was written past the end.
  std::memset(s, 'z', sizeof s);
  inttostr(0, s);
  EXPECT_EQ(std::memcmp(s, "00000\0z", 7), 0);
  inttostr(4095, s);
  EXPECT_STREQ(s, "04095");
  inttostr(99999, s);
  EXPECT_STREQ(s, "99999");
}

// The address windows a bus trace sets, each with the pixel words streamed into it.
struct Window {
  unsigned x1, y1, x2, y2, pixels;
  bool operator==(const Window&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Window& w) {
  return os << "(" << w.x1 << ", " << w.y1 << ")-(" << w.x2 << ", " << w.y2 << ") " << w.pixels;
}
// Replays the trace as the panel would. 0x2A sets the columns and 0x2B the rows, each with four
// data words, high byte first, so 03 1F is 799; setting one axis keeps the other. 0x2C opens a new
// entry with the window then in force, and the data words after it are counted as its pixels.
std::vector<Window> windows(const std::vector<sim::Access>& accesses) {
  std::vector<Window> out;
  Window w{};
  uint16_t cmd = 0;
  std::vector<uint16_t> p;
  for (const auto& word : paneltrace::words(accesses)) {
    if (!word.data) {
      cmd = word.value;
      p.clear();
      if (cmd == 0x2C) out.push_back(w);
      continue;
    }
    p.push_back(word.value);
    if (cmd == 0x2C) ++out.back().pixels;
    if (p.size() == 4 && (cmd == 0x2A || cmd == 0x2B)) {
      unsigned from = unsigned(p[0] << 8 | p[1]), to = unsigned(p[2] << 8 | p[3]);
      w = cmd == 0x2A ? Window{from, w.y1, to, w.y2, 0} : Window{w.x1, from, w.x2, to, 0};
    }
  }
  return out;
}

// The expected text image: cells at a 7-pixel pitch, later cells over earlier ones.
void drawText(std::vector<uint16_t>& img, unsigned w, unsigned x0, const char* str) {
  // A cell is 8 wide at a pitch of 7, so its last column is overwritten by the next cell's first.
  // Glyphs start at the space, 12 bytes each: '0' begins at (0x30 - 0x20) * 12 = 192. The top bit
  // is the leftmost pixel.
  for (unsigned n = 0; str[n]; ++n)
    for (unsigned r = 0; r < 12; ++r)
      for (unsigned c = 0; c < 8; ++c)
        img[r * w + x0 + 7 * n + c] =
            (zifu[(str[n] - 0x20) * 12 + r] >> (7 - c)) & 1 ? kRed : kWhite;
}

TEST_F(TouchTest, PointPrintsRawValuesAndMarks) {
  Pant(255, 255);
  record(true);
  // One poll sees the press, then 65001 find the panel idle before point() gives up.
  uint64_t polls = pointAfterPress(1000, 2000);
  record(false);
  EXPECT_EQ(Tp_pix.x, 1000u);
  EXPECT_EQ(Tp_pix.y, 2000u);
  EXPECT_EQ(polls, 1u + 65001u);

  // Row 250: "X:" at 10, "01000" at 25, "Y:" at 80, "02000" at 95 (ending at column 130).
  constexpr unsigned kW = 140;
  std::vector<uint16_t> want(kW * 12, kWhite), got(kW * 12);
  drawText(want, kW, 10, "X:");
  drawText(want, kW, 25, "01000");
  drawText(want, kW, 80, "Y:");
  drawText(want, kW, 95, "02000");
  for (unsigned r = 0; r < 12; ++r)
    for (unsigned c = 0; c < kW; ++c) got[r * kW + c] = px(c, 250 + r);
  EXPECT_EQ(got, want);

  unsigned marks = 0;
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 800; ++x)
      if (px(x, y) == kMark) {
        ++marks;
        EXPECT_TRUE(x >= 618 && x <= 620 && y >= 239 && y <= 241) << x << "," << y;
      }
  EXPECT_EQ(marks, 9u);

  // One 8 x 12 window per character, then the mark's 3 x 3.
  std::vector<Window> wantWindows;
  for (auto [x0, text] : {std::pair{10u, "X:"}, {25u, "01000"}, {80u, "Y:"}, {95u, "02000"}})
    for (unsigned n = 0; text[n]; ++n)
      wantWindows.push_back({x0 + 7 * n, 250, x0 + 7 * n + 7, 261, 96});
  // The order is part of the check: the mark is drawn after the text, and nothing else opens a
  // window.
  wantWindows.push_back({618, 239, 620, 241, 9});
  EXPECT_EQ(windows(accesses()), wantWindows);
}

TEST_F(TouchTest, MarkPositionsAndClamps) {
  struct Case {
    uint16_t rx, ry;
    unsigned lx, ly;
  };
  // The screen runs opposite to the raw values: raw x 149 gives 799, 150 gives 798 and 3904 gives
  // 0. Past the upper end the result is the far edge, not 0: raw 3905, 3798 gives 799, 479.
  const Case cases[] = {
      {0, 0, 799, 479},       {149, 204, 799, 479},   {191, 270, 790, 470},  {1000, 1000, 618, 372},
      {2000, 2000, 405, 239}, {3000, 3000, 192, 106}, {3900, 3790, 0, 0},    {3904, 3797, 0, 0},
      {3905, 3798, 799, 479}, {4095, 4095, 799, 479}, {150, 3000, 798, 106}, {3000, 205, 192, 478},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rx) + "," + std::to_string(c.ry));
    Pant(255, 255);
    pointAfterPress(c.rx, c.ry);
    // The whole panel: the mark's pixels on it, and no others.
    unsigned inside = 0, outside = 0, want = std::min(3u, 800 - c.lx) * std::min(3u, 480 - c.ly);
    // Near the edges the mark is cut off: at (799, 479) one pixel is left, at (798, 106) 2 * 3 =
    // 6. The conditional picks which of the two counters to increment.
    for (unsigned y = 0; y < 480; ++y)
      for (unsigned x = 0; x < 800; ++x)
        if (px(x, y) == kMark)
          ++(x >= c.lx && x < c.lx + 3 && y >= c.ly && y < c.ly + 3 ? inside : outside);
    EXPECT_EQ(inside, want);
    EXPECT_EQ(outside, 0u);
  }
}

TEST_F(TouchTest, IdleCountRestartsOnPress) {
  Pant(255, 255);
  // The second press is the 65000th poll after the first: one short of the time-out.
  app::TouchPress again;
  again.raw = true;
  again.x = 2000;
  again.y = 1000;
  again.atPoll = 1 + 65000;
  again.holdPolls = 1;
  // Without the restart the total would be 65002. With it, the 65001 idle polls begin again after
  // the press at poll 65001, which makes 130002.
  EXPECT_EQ(pointAfterPress(1000, 2000, {again}), 65001u + 65001u);
  EXPECT_EQ(Tp_pix.x, 2000u);
  EXPECT_EQ(Tp_pix.y, 1000u);
}

TEST_F(TouchTest, PantFillsTheScreenThroughOneWindow) {
  using paneltrace::C;
  using paneltrace::D;
  record(true);
  Pant(0x12, 0x34);  // high byte first
  record(false);
  // Columns 0 to 0x031F = 799 and rows 0 to 0x01DF = 479, then one word for each of the 384000
  // pixels.
  std::vector<paneltrace::Word> want = {C(0x2A), D(0), D(0),    D(0x03), D(0x1F), C(0x2B),
                                        D(0),    D(0), D(0x01), D(0xDF), C(0x2C)};
  want.resize(want.size() + 800 * 480, D(0x1234));
  EXPECT_EQ(paneltrace::words(accesses()), want);
  const auto& f = board().panel.frame();
  EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint16_t v) { return v == 0x1234; }));
}

TEST(TouchGlyphs, TellingRowsAndLayout) {
  // A glyph is 33 rows of four bytes, 132 in all, with the first byte leftmost. The cast keeps the
  // shift by 24 out of the sign bit of an int.
  auto row = [](unsigned g, unsigned r) {
    const uint8_t* p = hanzi + g * 132 + r * 4;
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned r : {0u, 1u, 31u, 32u}) EXPECT_EQ(row(g, r), 0u) << g << " " << r;
  EXPECT_EQ(row(0, 2), 0x00000030u);
  EXPECT_EQ(row(0, 3), 0x1C60303Cu);
  EXPECT_EQ(row(1, 2), 0x00000C00u);
  EXPECT_EQ(row(1, 14), 0xFFC01F00u);

  struct Glyph {
    char c;
    uint8_t rows[12];
  };
  const Glyph glyphs[] = {
      {'0', {0x00, 0x00, 0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70, 0x00, 0x00}},
      {'X', {0x00, 0x00, 0xD8, 0x50, 0x50, 0x20, 0x20, 0x50, 0x50, 0xD8, 0x00, 0x00}},
      {':', {0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}},
      {' ', {0}},
  };
  for (const Glyph& g : glyphs)
    EXPECT_EQ(std::memcmp(zifu + (g.c - 0x20) * 12, g.rows, 12), 0) << g.c;
  // The two rightmost columns of a cell are blank in the whole table, so the one-pixel overlap at
  // a pitch of 7 hides no part of a character.
  for (unsigned n = 0; n < sizeof zifu; ++n) EXPECT_EQ(zifu[n] & 0x03, 0) << "byte " << n;
}

TEST_F(TouchTest, GlyphWindowsAndStreams) {
  Pant(0, 0);
  record(true);
  showhanzi(200, 0, 0, kRed, kWhite);
  showhanzi(250, 0, 1, 0x1F0000 | kRed, kWhite);  // only the low 16 bits are written
  record(false);
  EXPECT_EQ(windows(accesses()),
            (std::vector<Window>{{200, 0, 231, 32, 1056}, {250, 0, 281, 32, 1056}}));
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned r = 0; r < 33; ++r)
      for (unsigned c = 0; c < 32; ++c) {
        bool set = (hanzi[g * 132 + r * 4 + c / 8] >> (7 - c % 8)) & 1;
        ASSERT_EQ(px(200 + 50 * g + c, r), set ? kRed : kWhite) << g << " " << r << " " << c;
      }
  // The pixels just left, right and below still hold the 0 of Pant(0, 0), so the glyph did not
  // spill over there.
  EXPECT_EQ(px(199, 0), 0);
  EXPECT_EQ(px(232, 0), 0);
  EXPECT_EQ(px(200, 33), 0);

  // An empty string draws nothing.
  clearAccesses();
  record(true);
  showzifustr(10, 250, "", kRed, kWhite);
  EXPECT_TRUE(accesses().empty());
  record(false);
}

}  // namespace
