// The display module against the FSMC and panel models: bus images, bring-up, primitives, text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "lcd/lcd.h"
#include "panel_trace.h"

namespace {

using paneltrace::C;
using paneltrace::D;
using paneltrace::Plot;
using paneltrace::Word;

constexpr uint16_t kGreen = 0x07E0, kWhite = 0xFFFF;

// Every test starts on a board whose bus and pins are already configured, with recording on, so a
// test can compare the whole trace with an exact list of words. SetUp prepares the first board,
// and fresh() replaces it when a test runs several cases.
class LcdTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    bringUp();
  }
  // A fresh board with the bus as LCD_Init leaves it, without its waits.
  void fresh(const sim::BoardConfig& config = {}) {
    makeBoard(config);
    bringUp();
  }
  void bringUp() {
    // Recording is off during set-up so that the pin and bank register writes stay out of the
    // traces the tests compare word for word.
    record(false);
    LCD_CtrlLinesConfig();
    LCD_FSMCConfig();
    // LCD_Init pulses this line itself. Here that routine is skipped, so the reset line is driven
    // high by hand; otherwise the panel model would stay in reset.
    board().gpio('B').drive(1, true);  // panel out of reset
    // Colours and font are module globals that outlive a board. Setting them each time keeps a
    // case from inheriting what the previous one chose, as when DrawCircleWrapsColumnsPast255 goes
    // from green back to 0.
    TextColor = 0x0000;
    BackColor = kWhite;
    LCD_SetFont(&Font16x24);
    record(true);
  }
  std::vector<Word> bus() const { return paneltrace::words(accesses()); }
  std::vector<Plot> plotted() const { return paneltrace::plots(bus()); }
  sim::Ssd1963& panel() { return board().panel; }
};

TEST_F(LcdTest, BusSetUp) {
  // 0x1011 is bank enable (bit 0), 16-bit width (bit 4) and write enable (bit 12). In 0x201 the
  // address set-up is 1 and the data phase 2, so an access takes (1 + 1) + (2 + 1) = 5 cycles.
  EXPECT_EQ(board().fsmc.at(sim::Fsmc::BCR4), 0x1011u);
  EXPECT_EQ(board().fsmc.at(sim::Fsmc::BTR4), 0x201u);
  EXPECT_EQ(board().fsmc.accessCycles(), 5u);  // (ADDSET + 1) + (DATAST + 1)
  // Each mask has one bit per pin: 0x3020 on port G means pins 5, 12 and 13.
  const std::pair<char, uint16_t> ports[] = {{'D', 0xC733}, {'E', 0xFF84}, {'G', 0x3020}};
  for (auto [port, mask] : ports) {
    for (unsigned pin = 0; pin < 16; ++pin) {
      bool fsmc = (mask >> pin) & 1;
      auto& g = board().gpio(port);
      // Checked in both directions: a pin outside the mask must not be in alternate mode, so a
      // configuration that takes too many pins fails too.
      EXPECT_EQ(g.mode(pin) == sim::Gpio::Alternate, fsmc) << port << pin;
      if (fsmc) {
        EXPECT_EQ(g.alternate(pin), 12u) << port << pin;
      }
    }
  }
}

TEST_F(LcdTest, AccessOperationsBusImages) {
  struct Case {
    const char* name;
    void (*run)();
    std::vector<Word> image;
  };
  const Case cases[] = {
      {"WriteReg", [] { LCD_WriteReg(0x03, 0x1018); }, {C(0x0003), D(0x1018)}},
      {"WriteCom", [] { LCD_WriteCom(0xE2); }, {C(0x00E2)}},
      {"WriteRAM", [] { LCD_WriteRAM(0xF800); }, {D(0xF800)}},
      {"WriteRAM_Prepare", [] { LCD_WriteRAM_Prepare(); }, {C(0x002C)}},
  };
  for (const auto& c : cases) {
    // A new board per case gives an empty trace, so the image must match from its first word and
    // nothing extra may follow.
    fresh();
    c.run();
    EXPECT_EQ(bus(), c.image) << c.name;
    for (const auto& a : accesses()) EXPECT_EQ(a.size, 2) << c.name;
  }

  // The id is set in the panel model, so the value returned must have come over the bus. The
  // expected trace is the register index as a command, then one data read.
  sim::BoardConfig config;
  config.panelId = 0xBEEF;
  fresh(config);
  EXPECT_EQ(LCD_ReadReg(0x00), 0xBEEF);
  EXPECT_EQ(bus(), (std::vector<Word>{C(0x0000), {true, false, 0xBEEF}}));
}

TEST_F(LcdTest, DelayPassCounts) {
  // One pass costs 7 cycles of board time; 42950 x 100000 wraps to 32704 in 32 bits, and
  // 2^27 x 100000 to zero.
  const struct {
    uint32_t n;
    // The product is taken modulo 2^32: 42950 x 100000 = 4295000000, less 4294967296, leaves
    // 32704. 100000 contains the factor 2^5, so 2^27 times it is a multiple of 2^32 and no pass is
    // left.
    uint64_t passes;
  } cases[] = {{0, 0}, {1, 100000}, {3, 300000}, {42950, 32704}, {134217728, 0}};
  const sim::Femtos pass = 7 * sim::fsPerCycle(board().cpuHz());
  for (const auto& c : cases) {
    sim::Femtos t0 = board().now();
    delay(c.n);
    // The comparison is exact, so board time may advance only by the loop passes, with nothing
    // added for the call itself.
    EXPECT_EQ(board().now() - t0, c.passes * pass) << "delay(" << c.n << ")";
  }
  EXPECT_TRUE(accesses().empty());
}

// ---- bring-up

struct InitRun {
  // One entry per command word, with the data words that followed it. A command sent twice gives
  // two entries.
  std::vector<std::pair<uint8_t, std::vector<uint16_t>>> commands;  // after the id read
  std::vector<std::pair<int, uint8_t>> delays;  // delay(n), and the command before it
};

// Rebuilds the init sequence from the words after the first read. Waits leave no word on the bus,
// so they are recovered from the time between neighbouring words; a wait after the last word would
// go unseen. The trace must contain a read, and the first word after it must be a command, because
// data is appended to the latest entry.
InitRun analyseInit(const std::vector<Word>& ws, uint64_t cpuHz) {
  InitRun r;
  auto read = std::find_if(ws.begin(), ws.end(), [](const Word& w) { return !w.write; });
  // The length of delay(1): 100000 passes of 7 cycles. Dividing a gap by it and rounding gives the
  // argument of the call, since the few cycles of ordinary code around it disappear in the
  // rounding.
  const double unit = 100000.0 * 7 * double(sim::fsPerCycle(cpuHz));
  sim::Femtos last = read->at;
  for (auto it = read + 1; it != ws.end(); ++it) {
    double gap = double(it->at - last);
    // Gaps below half a unit are ordinary spacing between words. This runs before the current word
    // is stored, so back() is still the command that preceded the wait.
    if (gap > unit / 2) r.delays.push_back({int(std::lround(gap / unit)), r.commands.back().first});
    last = it->at;
    if (!it->data)
      r.commands.push_back({uint8_t(it->value), {}});
    else
      r.commands.back().second.push_back(it->value);
  }
  return r;
}

TEST_F(LcdTest, InitBranchesByIdentification) {
  // Commands and data expected for an id other than 0x9320 and 0x9325. In the 0xB0 entry, 0x03
  // 0x1F is 799 and 0x01 0xDF is 479, the last column and row of the 800 x 480 frame.
  const std::vector<std::pair<uint8_t, std::vector<uint16_t>>> kSsd1963 = {
      {0xE2, {0x23, 0x02, 0x04}},
      {0xE0, {0x01}},
      {0xE0, {0x03}},
      {0x01, {}},
      {0xE6, {0x03, 0xFF, 0xFF}},
      {0xB0, {0x27, 0x00, 0x03, 0x1F, 0x01, 0xDF, 0x00}},
      {0xB4, {0x03, 0xA0, 0x00, 0x2E, 0x30, 0x00, 0x0F, 0x00}},
      {0xB6, {0x02, 0x0D, 0x00, 0x10, 0x10, 0x00, 0x08}},
      {0xBA, {0x0F}},
      {0xB8, {0x07, 0x01}},
      {0x36, {0x00}},
      {0xF0, {0x03}},
      {0x29, {}},
      {0xD0, {0x0D}},
  };
  // Each pair is the delay argument and the command before it. 0xE0 appears twice because it is
  // sent twice, with a wait of 1 after the first and 5 after the second.
  const std::vector<std::pair<int, uint8_t>> kSsdDelays = {{1, 0xE0}, {5, 0xE0}, {5, 0x01}, {5, 0xF0}};
  const std::vector<std::pair<int, uint8_t>> kIliDelays = {{20, 0x13}, {5, 0x11}, {5, 0x12}, {5, 0x29}};

  // 0x0000 and 0xFFFF match no controller id, yet must take the same path as 0x1963: the SSD1963
  // sequence is the fallback, and only 0x9320 and 0x9325 leave it.
  for (uint16_t id : {0x0000, 0xFFFF, 0x1963, 0x9320, 0x9325}) {
    sim::BoardConfig config;
    config.panelId = id;
    // Uses makeBoard rather than fresh(), because LCD_Init has to do the pin, bus and reset work
    // itself here.
    makeBoard(config);
    // Cleared first so that the check after LCD_Init proves the routine selected the font, rather
    // than finding the one SetUp left.
    LCD_Currentfonts = nullptr;
    LCD_Init();
    SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << id);
    EXPECT_EQ(LCD_Currentfonts, &Font16x24);
    InitRun r = analyseInit(bus(), board().cpuHz());
    const auto& writes = panel().registerWrites();
    if (id == 0x9320 || id == 0x9325) {
      bool ili9320 = id == 0x9320;
      ASSERT_EQ(writes.size(), ili9320 ? 54u : 53u);
      // Equal counts mean each command after the id read belongs to a register write, so no stray
      // command slipped in between.
      EXPECT_EQ(r.commands.size(), writes.size());
      EXPECT_EQ(writes.front(), (sim::Ssd1963::RegisterWrite{uint16_t(ili9320 ? 0xE5 : 0x00), uint16_t(ili9320 ? 0x8000 : 0x0001)}));
      // The 0x9320 sequence has one more write ahead of register 0x03, so the same register is
      // found at index 4 instead of 3.
      EXPECT_EQ(writes[ili9320 ? 4 : 3], (sim::Ssd1963::RegisterWrite{0x03, uint16_t(ili9320 ? 0x1030 : 0x1018)}));
      EXPECT_EQ(writes.back(), (sim::Ssd1963::RegisterWrite{0x07, uint16_t(ili9320 ? 0x0173 : 0x0133)}));
      EXPECT_EQ(r.delays, kIliDelays);
    } else {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(r.commands, kSsd1963);
      EXPECT_EQ(r.delays, kSsdDelays);
      EXPECT_TRUE(panel().displayOn());
    }
  }
}

TEST_F(LcdTest, InitWaitsAndResetPulse) {
  makeBoard({});
  LCD_Init();
  const double cycle = double(sim::fsPerCycle(board().cpuHz()));
  auto cyclesBetween = [&](const sim::Access& a, const sim::Access& b) { return double(b.at - a.at) / cycle; };
  const auto& acc = accesses();
  auto find = [&](auto pred) { return std::find_if(acc.begin(), acc.end(), pred); };
  auto firstFsmcReg = find([](const sim::Access& a) { return a.addr >= 0xA0000000 && a.addr < 0xA0001000; });
  // 0x40020418 is the bit set/reset register of port B. Its upper half clears pins and its lower
  // half sets them, so 0x00020000 pulls PB1 low and 0x00000002 raises it.
  auto pb1Low = find([](const sim::Access& a) { return a.addr == 0x40020418 && a.write && a.value == 0x00020000; });
  auto pb1High = find([](const sim::Access& a) { return a.addr == 0x40020418 && a.write && a.value == 0x00000002; });
  auto idRead = find([](const sim::Access& a) { return a.addr == paneltrace::kData && !a.write; });
  // All four iterators are dereferenced below, so a missing access has to stop the test here.
  ASSERT_TRUE(firstFsmcReg != acc.end() && pb1Low != acc.end() && pb1High != acc.end() && idRead != acc.end());
  // The settling wait: 0x1FFFFF passes between the last pin set-up and the bank set-up.
  EXPECT_NEAR(cyclesBetween(*(firstFsmcReg - 1), *firstFsmcReg), 0x1FFFFF * 7.0, 20);
  // Reset low for delay(10), then delay(5) to the identification read.
  EXPECT_TRUE(pb1Low < pb1High && pb1High < idRead);
  // 700000 cycles is one delay unit, 100000 passes of 7, so the pulse lasts 7000000 cycles and the
  // wait before the id read 3500000. The second margin is wider because the read needs bus traffic
  // before it.
  EXPECT_NEAR(cyclesBetween(*pb1Low, *pb1High), 10 * 700000.0, 20);
  EXPECT_NEAR(cyclesBetween(*pb1High, *idRead), 5 * 700000.0, 40);
  // The range is the external memory bank the panel is wired to. No access may fall in it until
  // the write that releases reset.
  for (auto it = acc.begin(); it != pb1High; ++it)
    EXPECT_FALSE(it->addr >= 0x6C000000 && it->addr < 0x70000000) << "panel access before reset ends";
  EXPECT_FALSE(panel().inReset());
  EXPECT_TRUE(panel().pf7());
}

// ---- primitives

TEST_F(LcdTest, FillAreaPixelCounts) {
  const struct {
    uint32_t sx, ex, sy, ey;
    // Both corners are inclusive: 20 to 780 is 761 columns and 30 to 450 is 421 rows, 320381
    // pixels. With the end one below the start the width is 5 - 5 = 0, so the window is still set
    // but no pixel follows.
    uint32_t pixels;
  } cases[] = {{20, 780, 30, 450, 320381}, {5, 5, 7, 7, 1}, {5, 4, 7, 7, 0}};
  for (const auto& c : cases) {
    fresh();
    SSD1963_FillArea(c.sx, c.ex, c.sy, c.ey, 0x12345);  // cut to 0x2345
    auto ws = bus();
    // The eleven words ahead of the pixels: column range, row range, then the memory-write
    // command. Each coordinate goes out as high byte and low byte, so 780 is sent as 0x03 and
    // 0x0C.
    std::vector<Word> head = {C(0x2A), D(uint16_t(c.sx >> 8)), D(c.sx & 0xFF), D(uint16_t(c.ex >> 8)), D(c.ex & 0xFF),
                              C(0x2B), D(uint16_t(c.sy >> 8)), D(c.sy & 0xFF), D(uint16_t(c.ey >> 8)), D(c.ey & 0xFF),
                              C(0x2C)};
    ASSERT_EQ(ws.size(), head.size() + c.pixels) << c.sx << "-" << c.ex;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ws.begin()));
    EXPECT_TRUE(std::all_of(ws.begin() + long(head.size()), ws.end(), [](const Word& w) { return w == D(0x2345); }));
  }
  // The big one on the panel: inclusive corners, nothing outside.
  fresh();
  SSD1963_FillArea(20, 780, 30, 450, 0xFFE0);
  for (auto [x, y] : {std::pair{20, 30}, {780, 30}, {20, 450}, {780, 450}}) EXPECT_EQ(panel().pixel(x, y), 0xFFE0);
  // The neighbours just outside the edges still hold the 0x0000 of a new board, which shows the
  // fill does not spill over by one.
  for (auto [x, y] : {std::pair{19, 30}, {781, 30}, {20, 29}, {780, 451}}) EXPECT_EQ(panel().pixel(x, y), 0x0000);
}

TEST_F(LcdTest, ClearScreenFillsEveryPixel) {
  SSD1963_ClearScreen(0x1001F);
  // 11 words set the window and 800 x 480 = 384000 pixels follow. The colour argument 0x1001F
  // loses its upper bits, leaving 0x001F.
  EXPECT_EQ(bus().size(), 11u + 384000u);
  const auto& f = panel().frame();
  EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint16_t p) { return p == 0x001F; }));
}

TEST_F(LcdTest, SetPixelIsThirteenWritesEndingInNop) {
  GLCD_SetPixel(10, 20, 0x12345);
  // The window is a single pixel, start equal to end on both axes. Five words for columns, five
  // for rows, the write command, the colour and a closing 0x00 command make thirteen.
  EXPECT_EQ(bus(), (std::vector<Word>{C(0x2A), D(0), D(10), D(0), D(10), C(0x2B), D(0), D(20), D(0), D(20),
                                      C(0x2C), D(0x2345), C(0x00)}));
  EXPECT_EQ(panel().pixel(10, 20), 0x2345);
}

TEST_F(LcdTest, DrawLineInTextColor) {
  const struct {
    int x, y, length, direction;
    // Direction 0 runs right and 1 runs down; the length counts pixels, so 720 from column 40 ends
    // at 759.
    Plot first, last;
  } cases[] = {
      {40, 60, 720, 0, {40, 60, kGreen}, {759, 60, kGreen}},
      {40, 60, 5, 1, {40, 60, kGreen}, {40, 64, kGreen}},
      {300, 10, 3, 0, {44, 10, kGreen}, {46, 10, kGreen}},  // 8-bit x: 300 -> 44
      {250, 5, 10, 0, {250, 5, kGreen}, {259, 5, kGreen}},   // the sum is not cut
  };
  for (const auto& c : cases) {
    fresh();
    TextColor = kGreen;
    LCD_DrawLine(uint8_t(c.x), uint16_t(c.y), uint16_t(c.length), uint8_t(c.direction));
    auto p = plotted();
    ASSERT_EQ(p.size(), size_t(c.length)) << c.x;
    EXPECT_EQ(p.front(), c.first);
    EXPECT_EQ(p.back(), c.last);
    // Every pixel costs the full thirteen words, as the line is drawn point by point and not as
    // one window.
    EXPECT_EQ(bus().size(), 13 * p.size());
  }
  fresh();
  // With length 0 not even a window may be set.
  LCD_DrawLine(10, 10, 0, 0);
  EXPECT_TRUE(bus().empty());
}

// Builds the expected plots in drawing order. Comparing whole vectors therefore also checks the
// order and catches a point drawn twice.
std::vector<Plot> points(std::initializer_list<std::pair<int, int>> xy, uint16_t color) {
  std::vector<Plot> out;
  for (auto [x, y] : xy) out.push_back({x, y, color});
  return out;
}

TEST_F(LcdTest, GlcdDrawLinePoints) {
  const uint16_t c = 0xF800;
  const struct {
    uint16_t x0, y0, x1, y1;
    // The points are listed in the order drawn. A step that lands exactly halfway stays on the
    // earlier row: from (0,0) to (4,2), x = 1 is at 0.5 and stays at 0, and x = 3 is at 1.5 and
    // stays at 1. The third case swaps the ends and must give the same points.
    std::vector<Plot> exact;
  } cases[] = {
      {0, 0, 4, 2, points({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}, c)},
      {0, 0, 2, 4, points({{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}}, c)},
      {4, 2, 0, 0, points({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}, c)},  // ends ordered
      {5, 9, 5, 2, points({{5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}}, c)},
      {9, 7, 6, 7, points({{6, 7}, {7, 7}, {8, 7}, {9, 7}}, c)},
      {3, 3, 3, 3, points({{3, 3}}, c)},
      {2, 0, 0, 2, points({{0, 2}, {1, 1}, {2, 0}}, c)},
      // Opposite senses: drawn between its real ends.
      {10, 0, 0, 3, points({{0, 3}, {1, 3}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 1}, {7, 1}, {8, 1}, {9, 0}, {10, 0}}, c)},
  };
  for (const auto& k : cases) {
    fresh();
    GLCD_DrawLine(k.x0, k.y0, k.x1, k.y1, c);
    EXPECT_EQ(plotted(), k.exact) << k.x0 << "," << k.y0 << " " << k.x1 << "," << k.y1;
  }

  fresh();
  GLCD_DrawLine(50, 70, 360, 400, c);  // y-major: dx 310, dy 330
  auto p = plotted();
  // One point per row of the longer axis, both ends included: 330 + 1.
  ASSERT_EQ(p.size(), 331u);
  EXPECT_EQ(p.front(), (Plot{50, 70, c}));
  EXPECT_EQ(p.back(), (Plot{360, 400, c}));
  // Each step goes down exactly one row and right by at most one column, so the line has no gaps
  // and never turns back.
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_EQ(p[i].y, p[i - 1].y + 1);
    EXPECT_TRUE(p[i].x - p[i - 1].x == 0 || p[i].x - p[i - 1].x == 1);
  }
}

TEST_F(LcdTest, DrawRectOutline) {
  const struct {
    int x, y, height, width;
    // The far sides lie at x + width and y + height, so the outline is one pixel larger than the
    // sizes given: 180 + 220 = 400. In the second case x is first cut to 300 - 256 = 44, and the
    // right side is then 64.
    int left, top, right, bottom;
  } cases[] = {
      {180, 200, 160, 220, 180, 200, 400, 360},
      {300, 10, 5, 20, 44, 10, 64, 15},  // 8-bit x
  };
  for (const auto& c : cases) {
    fresh();
    LCD_DrawRect(uint8_t(c.x), uint16_t(c.y), uint8_t(c.height), uint16_t(c.width), 0x001F);
    auto p = plotted();
    // Each corner belongs to two sides and is plotted twice, so the total is 2w + 2h with nothing
    // taken off: 2 x 221 + 2 x 161 = 764 in the first case.
    size_t w = size_t(c.right - c.left + 1), h = size_t(c.bottom - c.top + 1);
    ASSERT_EQ(p.size(), 2 * w + 2 * h);
    EXPECT_EQ(p.front(), (Plot{c.left, c.top, 0x001F}));          // top, from the left
    EXPECT_EQ(p[w], (Plot{c.left, c.bottom, 0x001F}));            // bottom
    EXPECT_EQ(p[2 * w], (Plot{c.left, c.top, 0x001F}));           // left, from the top
    EXPECT_EQ(p.back(), (Plot{c.right, c.bottom, 0x001F}));       // right ends in the corner
    for (const auto& q : p) {
      // The first check puts each point on the line of some side, the second keeps it from running
      // past the ends of that side.
      EXPECT_TRUE(q.x == c.left || q.x == c.right || q.y == c.top || q.y == c.bottom) << q;
      EXPECT_TRUE(q.x >= c.left && q.x <= c.right && q.y >= c.top && q.y <= c.bottom) << q;
    }
  }
}

TEST_F(LcdTest, DrawCircleWrapsColumnsPast255) {
  TextColor = kGreen;
  LCD_DrawCircle(200, 200, 100);
  auto p = plotted();
  ASSERT_FALSE(p.empty());
  // Only columns wrap: row 300 is kept whole, while column 300 comes out as 44.
  EXPECT_EQ(p.front(), (Plot{200, 300, kGreen}));
  EXPECT_EQ(bus().size(), 13 * p.size());  // window, two memory-write starts, the pixel
  auto has = [&](int x, int y) { return std::find(p.begin(), p.end(), Plot{x, y, kGreen}) != p.end(); };
  EXPECT_TRUE(has(100, 200));  // left edge
  EXPECT_TRUE(has(44, 200));   // right edge, 300 - 256
  EXPECT_TRUE(has(200, 100));
  for (const auto& q : p) {
    EXPECT_LT(q.x, 256) << q;
    EXPECT_EQ(q.color, kGreen);
  }

  fresh();
  LCD_DrawCircle(10, 20, 0);
  // Each step plots eight mirrored points, which at radius 0 all fall on the centre. The colour is
  // 0 because fresh() restored TextColor.
  EXPECT_EQ(plotted(), points({{10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}, {10, 20}}, 0));
}

// ---- text

// The cell's pixels on the panel, compared with what the glyph says, pixel by pixel.
void expectCell(const sim::Ssd1963& panel, const sFONT& font, int x, int y, uint8_t code, uint16_t fg, uint16_t bg) {
  // Glyphs start at the space, one 16-bit word per row, so 'A' begins at (0x41 - 0x20) x Height.
  // Codes below 0x20 must not be passed in.
  const uint16_t* glyph = &font.table[(code - 0x20) * font.Height];
  for (int r = 0; r < font.Height; ++r)
    for (int i = 0; i < font.Width; ++i) {
      // The first column is bit 0 when the font is wider than 12, bit 15 at width 12 (0x80 << 8)
      // and bit 7 at width 8, where 8 / 12 is 0 and nothing is shifted.
      unsigned mask = font.Width > 12 ? (1u << i) : ((0x80u << ((font.Width / 12) * 8)) >> i);
      // A failed ASSERT leaves only this helper, so the first wrong pixel is reported and the
      // calling test goes on.
      ASSERT_EQ(panel.pixel(unsigned(x + i), unsigned(y + r)), (glyph[r] & mask) ? fg : bg)
          << "char 0x" << std::hex << int(code) << std::dec << " at " << i << "," << r;
    }
}

TEST_F(LcdTest, DisplayCharDrawsAnOpaqueCell) {
  TextColor = 0xF800;
  LCD_DisplayChar(250, 180, 0x40);
  auto p = plotted();
  ASSERT_EQ(p.size(), 16u * 24u);
  EXPECT_EQ(p.front().x, 250);
  EXPECT_EQ(p.front().y, 180);
  EXPECT_EQ(p.back().x, 265);
  EXPECT_EQ(p.back().y, 203);
  expectCell(panel(), Font16x24, 250, 180, 0x40, 0xF800, kWhite);
  // 384 pixels at thirteen words each: background pixels are written individually too, which makes
  // the cell opaque.
  EXPECT_EQ(bus().size(), 4992u);
}

TEST_F(LcdTest, GlyphColumnsInEveryFont) {
  // Known rows: the leftmost column is bit 0 in the 16-pixel font, the top bit otherwise.
  const struct {
    sFONT* font;
    char c;
    int row;
    // The columns set in that row. In the 12-pixel font 0x2000 is 0x8000 >> 2, column 2; in the
    // 8-pixel ones 0x0040 is 0x80 >> 1, column 1, and 0x0038 covers columns 2 to 4.
    std::vector<int> columns;
  } cases[] = {
      {&Font16x24, 'F', 3, {3, 4}},  // 0x0018
      {&Font12x12, 'F', 2, {2}},     // 0x2000
      {&Font8x12, 'F', 4, {1}},      // 0x0040
      {&Font8x8, 'A', 0, {2, 3, 4}}, // 0x0038
  };
  for (const auto& c : cases) {
    fresh();
    LCD_SetFont(c.font);
    LCD_DisplayChar(0, 0, uint8_t(c.c));
    std::vector<int> set;
    for (int x = 0; x < c.font->Width; ++x)
      if (panel().pixel(unsigned(x), unsigned(c.row)) == 0x0000) set.push_back(x);
    EXPECT_EQ(set, c.columns) << c.font->Width << "x" << c.font->Height << " " << c.c;
    expectCell(panel(), *c.font, 0, 0, uint8_t(c.c), 0x0000, kWhite);
  }
}

TEST_F(LcdTest, CharactersWithoutGlyphDrawABlankCell) {
  const struct {
    sFONT* font;
    uint8_t code;
  } cases[] = {{&Font16x24, 0x7F}, {&Font16x24, 0x1F}, {&Font16x24, 0x00}, {&Font16x24, 0xFF},
               {&Font12x12, 0x80}, {&Font8x12, 0x1F},  {&Font8x8, 0xE0}};
  for (const auto& c : cases) {
    fresh();
    LCD_SetFont(c.font);
    LCD_DisplayChar(100, 100, c.code);
    auto p = plotted();
    // A code without a glyph still paints its full cell in the background colour, so it erases
    // what was there instead of being skipped.
    EXPECT_EQ(p.size(), size_t(c.font->Width * c.font->Height)) << int(c.code);
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](const Plot& q) { return q.color == kWhite; })) << int(c.code);
  }
  // 0x7F is a glyph in the smaller fonts: a solid block in the 8 x 8 one.
  fresh();
  LCD_SetFont(&Font8x8);
  LCD_DisplayChar(100, 100, 0x7F);
  auto p = plotted();
  EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](const Plot& q) { return q.color == 0x0000; }));
}

TEST_F(LcdTest, StringLineCellPositions) {
  const struct {
    const char* text;
    // Cells start at column 31 with a pitch of 16, and the column is cut to 8 bits: the fifteenth
    // is at 255, the sixteenth at 271 - 256 = 15, and the seventeenth lands on the first one at
    // 31. The row never advances.
    std::vector<int> columns;  // of each cell's top-left pixel
  } cases[] = {
      {"   Hallo Welt!", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239}},
      {"*** Lantern ", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207}},
      {"ABCDEFGHIJKLMNOP", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239, 255, 15}},
      {"ABCDEFGHIJKLMNOPQ", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239, 255, 15, 31}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fresh();
    LCD_DisplayStringLine(116, c.text);
    auto p = plotted();
    ASSERT_EQ(p.size(), 384 * c.columns.size()) << c.text;
    for (size_t k = 0; k < c.columns.size(); ++k) {
      // A cell is 16 x 24 = 384 plots, so cell k starts at plot 384k and its last plot is 23 rows
      // lower, at 139.
      EXPECT_EQ(p[384 * k].x, c.columns[k]) << c.text << " cell " << k;
      EXPECT_EQ(p[384 * k].y, 116);
      EXPECT_EQ(p[384 * k + 383].y, 139);
    }
  }
  // The leading blanks are cells of background.
  fresh();
  LCD_DisplayStringLine(116, "   Hallo Welt!");
  // A new panel reads 0x0000, so white here proves that the three blanks were drawn. They cover
  // columns 31 to 78, and the 'H' starts at 79.
  for (unsigned x = 31; x < 79; ++x)
    for (unsigned y = 116; y < 140; ++y) ASSERT_EQ(panel().pixel(x, y), kWhite) << x << "," << y;
  expectCell(panel(), Font16x24, 79, 116, 'H', 0x0000, kWhite);
}

}  // namespace
