// The display module against the FSMC and panel models: bus images, bring-up, primitives, text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "gpio_image.h"
#include "lcd/lcd.h"
#include "panel_trace.h"

namespace {

using paneltrace::C;
using paneltrace::D;
using paneltrace::Plot;
using paneltrace::Word;

constexpr uint16_t kGreen = 0x07E0, kWhite = 0xFFFF;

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
    // Recording is off during the set-up, so a test sees only the accesses of the calls it makes
    // itself.
    record(false);
    LCD_CtrlLinesConfig();
    LCD_FSMCConfig();
    // LCD_Init would release the reset line, but it is not called here, so the board model's pin
    // is driven directly.
    board().gpio('B').drive(1, true);  // panel out of reset
    // Colours and font are globals of the display module and would otherwise carry over from the
    // previous test or case.
    TextColor = 0x0000;
    BackColor = kWhite;
    LCD_SetFont(&Font16x24);
    record(true);
  }
  // Turns the recorded accesses into command and data words; plotted() goes one step further and
  // reads pixels out of those words.
  std::vector<Word> bus() const { return paneltrace::words(accesses()); }
  std::vector<Plot> plotted() const { return paneltrace::plots(bus()); }
  sim::Ssd1963& panel() { return board().panel; }
};

TEST_F(LcdTest, BusSetUp) {
  EXPECT_EQ(board().fsmc.at(sim::Fsmc::BCR4), 0x1011u);
  EXPECT_EQ(board().fsmc.at(sim::Fsmc::BTR4), 0x201u);
  // The low four bits of 0x201 give ADDSET = 1 and bits 8 to 15 give DATAST = 2, so (1 + 1) + (2 +
  // 1) = 5.
  EXPECT_EQ(board().fsmc.accessCycles(), 5u);  // (ADDSET + 1) + (DATAST + 1)
}

TEST_F(LcdTest, BusPinsAfterTheSetUp) {
  using namespace gpioimage;
  // A bare board without bringUp(), so the snapshot shows the pins before the module has touched
  // them.
  makeBoard({});
  Ports before = snapshot(board());
  LCD_CtrlLinesConfig();
  // Every FSMC line: alternate function 12, push-pull at 50 MHz, no pull.
  std::vector<Pin> pins;
  // Each set bit in a mask is one pin: 0x3020 on port G stands for pins 5, 12 and 13. Pins not
  // listed are expected to stay as they were in the snapshot.
  for (auto [port, mask] : {std::pair{'D', 0xC733}, {'E', 0xFF84}, {'G', 0x3020}})
    for (unsigned pin = 0; pin < 16; ++pin)
      if ((mask >> pin) & 1) pins.push_back({port, pin, kAf, kPushPull, kSpeed50, kNoPull, 12});
  expectPorts(board(), expected(before, pins));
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
    fresh();
    c.run();
    EXPECT_EQ(bus(), c.image) << c.name;
    // Every access must be 16 bits wide, the width of one bus word.
    for (const auto& a : accesses()) EXPECT_EQ(a.size, 2) << c.name;
  }

  sim::BoardConfig config;
  config.panelId = 0xBEEF;
  fresh(config);
  EXPECT_EQ(LCD_ReadReg(0x00), 0xBEEF);
  // One register select goes out, then a single data word is read back.
  EXPECT_EQ(bus(), (std::vector<Word>{C(0x0000), {true, false, 0xBEEF}}));
}

TEST_F(LcdTest, DelayPassCounts) {
  // One pass costs 7 cycles of board time; 42950 x 100000 wraps to 32704 in 32 bits, and
  // 2^27 x 100000 to zero.
  const struct {
    uint32_t n;
    uint64_t passes;
  } cases[] = {{0, 0}, {1, 100000}, {3, 300000}, {42950, 32704}, {134217728, 0}};
  // Board time is counted in whole femtoseconds, so the passes can be compared exactly and not
  // with a tolerance.
  const sim::Femtos pass = 7 * sim::fsPerCycle(board().cpuHz());
  for (const auto& c : cases) {
    sim::Femtos t0 = board().now();
    delay(c.n);
    EXPECT_EQ(board().now() - t0, c.passes * pass) << "delay(" << c.n << ")";
  }
  // The wait must not touch the bus; otherwise it would show up among the words of a bring-up.
  EXPECT_TRUE(accesses().empty());
}

// ---- bring-up

// One step of a bring-up as the bus shows it: a command (or register) with its parameter
// words, or a delay(n) told by the gap in board time.
struct Step {
  int delay = 0;
  uint8_t code = 0;
  std::vector<uint16_t> params;
  bool operator==(const Step& o) const = default;
};
// Lets GoogleTest print a step readably when two sequences differ. Codes and parameters appear in
// hexadecimal, and the stream is set back to decimal.
std::ostream& operator<<(std::ostream& os, const Step& s) {
  if (s.delay) return os << "delay " << s.delay;
  os << std::hex << "0x" << int(s.code);
  for (uint16_t p : s.params) os << " 0x" << p;
  return os << std::dec;
}
Step Delay(int n) { return {n, 0, {}}; }

// The steps after the identification read.
std::vector<Step> initSteps(const std::vector<Word>& ws, uint64_t cpuHz) {
  std::vector<Step> r;
  // The first read on the bus is the identification read. The trace must contain one, since the
  // result is dereferenced without a check.
  auto read = std::find_if(ws.begin(), ws.end(), [](const Word& w) { return !w.write; });
  // The length of delay(1): 100000 passes of 7 cycles each.
  const double unit = 100000.0 * 7 * double(sim::fsPerCycle(cpuHz));
  sim::Femtos last = read->at;
  for (auto it = read + 1; it != ws.end(); ++it) {
    double gap = double(it->at - last);
    // Plain bus accesses follow each other far more closely than half a unit, so a longer gap
    // counts as a wait. Rounding removes the few cycles around it, and a gap of 5.0001 units
    // becomes delay(5).
    if (gap > unit / 2) r.push_back(Delay(int(std::lround(gap / unit))));
    last = it->at;
    // A command opens a new step and data words join the latest one. The first word after the read
    // must therefore be a command, and a wait between a command and its parameters would show as a
    // mismatch.
    if (!it->data)
      r.push_back({0, uint8_t(it->value), {}});
    else
      r.back().params.push_back(it->value);
  }
  return r;
}

// The ILI932x register table as the controllers' data sheets give it: register, ILI9320
// value, ILI9325 value; kSkip marks a row one controller leaves out, kDelayRow a delay(n).
constexpr int kSkip = -1, kDelayRow = 0x100;
struct IliRow {
  int reg, v9320, v9325;
};
// The order is part of the expectation and registers may recur. 0x10 to 0x13, for instance, are
// first cleared and get their working values only after the wait of 20.
const IliRow kIliTable[] = {
    {0xE5, 0x8000, kSkip},  {0x00, 0x0001, 0x0001}, {0x01, 0x0100, 0x0100}, {0x02, 0x0700, 0x0700},
    {0x03, 0x1030, 0x1018}, {0x04, 0x0000, 0x0000}, {0x08, 0x0202, 0x0202}, {0x09, 0x0000, 0x0000},
    {0x0A, 0x0000, 0x0000}, {0x0C, 0x0000, 0x0000}, {0x0D, 0x0000, 0x0000}, {0x0F, 0x0000, 0x0000},
    {0x10, 0x0000, 0x0000}, {0x11, 0x0000, 0x0000}, {0x12, 0x0000, 0x0000}, {0x13, 0x0000, 0x0000},
    {kDelayRow, 20, 20},    {0x10, 0x17B0, 0x17B0}, {0x11, 0x0137, 0x0137}, {kDelayRow, 5, 5},
    {0x12, 0x0139, 0x0139}, {kDelayRow, 5, 5},      {0x13, 0x1D00, 0x1D00}, {0x29, 0x0013, 0x0013},
    {kDelayRow, 5, 5},      {0x20, 0x0000, 0x0000}, {0x21, 0x0000, 0x0000}, {0x30, 0x0006, 0x0007},
    {0x31, 0x0101, 0x0302}, {0x32, 0x0003, 0x0105}, {0x35, 0x0106, 0x0206}, {0x36, 0x0B02, 0x0808},
    {0x37, 0x0302, 0x0206}, {0x38, 0x0707, 0x0504}, {0x39, 0x0007, 0x0007}, {0x3C, 0x0600, 0x0105},
    {0x3D, 0x020B, 0x0808}, {0x50, 0x0000, 0x0000}, {0x51, 0x00EF, 0x00EF}, {0x52, 0x0000, 0x0000},
    {0x53, 0x013F, 0x013F}, {0x60, 0x2700, 0xA700}, {0x61, 0x0001, 0x0001}, {0x6A, 0x0000, 0x0000},
    {0x80, 0x0000, 0x0000}, {0x81, 0x0000, 0x0000}, {0x82, 0x0000, 0x0000}, {0x83, 0x0000, 0x0000},
    {0x84, 0x0000, 0x0000}, {0x85, 0x0000, 0x0000}, {0x90, 0x0010, 0x0010}, {0x92, 0x0000, 0x0000},
    {0x93, 0x0003, 0x0003}, {0x95, 0x0110, 0x0110}, {0x97, 0x0000, 0x0000}, {0x98, 0x0000, 0x0000},
    {0x03, 0x1018, 0x1018}, {0x07, 0x0173, 0x0133},
};

std::vector<Step> iliSteps(bool ili9320) {
  std::vector<Step> out;
  for (const auto& row : kIliTable) {
    int v = ili9320 ? row.v9320 : row.v9325;
    // Waits are recognised first. Their marker 0x100 does not fit into 8 bits, so it cannot clash
    // with a register code.
    if (row.reg == kDelayRow)
      out.push_back(Delay(v));
    else if (v != kSkip)
      out.push_back({0, uint8_t(row.reg), {uint16_t(v)}});
  }
  return out;
}

TEST_F(LcdTest, InitBranchesByIdentification) {
  // The leading 0 in each entry means that the step is no wait; it is followed by the command and
  // its parameters.
  const std::vector<Step> kSsd1963 = {
      {0, 0xE2, {0x23, 0x02, 0x04}},
      {0, 0xE0, {0x01}},
      Delay(1),
      {0, 0xE0, {0x03}},
      Delay(5),
      {0, 0x01, {}},
      Delay(5),
      {0, 0xE6, {0x03, 0xFF, 0xFF}},
      {0, 0xB0, {0x27, 0x00, 0x03, 0x1F, 0x01, 0xDF, 0x00}},
      {0, 0xB4, {0x03, 0xA0, 0x00, 0x2E, 0x30, 0x00, 0x0F, 0x00}},
      {0, 0xB6, {0x02, 0x0D, 0x00, 0x10, 0x10, 0x00, 0x08}},
      {0, 0xBA, {0x0F}},
      {0, 0xB8, {0x07, 0x01}},
      {0, 0x36, {0x00}},
      {0, 0xF0, {0x03}},
      Delay(5),
      {0, 0x29, {}},
      {0, 0xD0, {0x0D}},
  };
  // The table itself, against the counts the controllers' sheets give.
  ASSERT_EQ(iliSteps(true).size(), 54u + 4u);
  // One fewer than above, because the row for 0xE5 is skipped for this controller. The 4 are the
  // waits.
  ASSERT_EQ(iliSteps(false).size(), 53u + 4u);

  // Only 0x9320 and 0x9325 select the register table. Every other value tried, including 0x0000
  // and 0xFFFF, must lead to the SSD1963 sequence.
  for (uint16_t id : {0x0000, 0xFFFF, 0x1963, 0x9320, 0x9325}) {
    sim::BoardConfig config;
    config.panelId = id;
    makeBoard(config);
    // Cleared so that the check below proves LCD_Init sets the font itself.
    LCD_Currentfonts = nullptr;
    LCD_Init();
    SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << id);
    EXPECT_EQ(LCD_Currentfonts, &Font16x24);
    const bool ili = id == 0x9320 || id == 0x9325;
    EXPECT_EQ(initSteps(bus(), board().cpuHz()), ili ? iliSteps(id == 0x9320) : kSsd1963);
    // Counted by the panel model, independently of the decoding in initSteps, and zero when the
    // other controller was chosen.
    EXPECT_EQ(board().ili932x.registerWrites().size(), ili ? (id == 0x9320 ? 54u : 53u) : 0u);
    if (!ili) {
      EXPECT_TRUE(panel().displayOn());
    }
  }
}

TEST_F(LcdTest, InitOrderInBoardTime) {
  // The bring-up's milestones as the bus shows them, each with its board time; runs of the
  // same milestone count once, at their first and last access.
  struct Milestone {
    std::string what;
    sim::Femtos first, last;
  };
  auto classify = [](const sim::Access& a) -> std::string {
    // The GPIO ports lie 0x400 apart, so 0x40020418 is port 1 (B), register 0x18.
    const uint32_t port = (a.addr - 0x40020000) / 0x400, reg = a.addr & 0x3FF;
    const bool gpio = a.addr >= 0x40020000 && a.addr < 0x40022400;
    // Offsets up to 0x0C are the mode, output type, speed and pull registers, all of which count
    // as set-up.
    if (gpio && a.write && reg <= 0x0C)
      return port == 1 ? "PB1 set-up" : port == 5 ? "PF7 set-up" : "bus pins";
    if (gpio && a.write && reg >= 0x20) return "bus pins";  // alternate function selection
    // In the bit set/reset register the low half sets pins and the high half clears them, so for
    // pin 1 bit 1 drives it high and bit 17 drives it low.
    if (gpio && a.write && reg == 0x18) {
      if (port == 5 && a.value == 1u << 7) return "PF7 high";
      if (port == 1 && a.value == 1u << 17) return "PB1 low";
      if (port == 1 && a.value == 1u << 1) return "PB1 high";
      return "other pin";
    }
    if (a.addr >= 0xA0000000 && a.addr < 0xA0001000) return "bank";
    // Has to be tested before the panel range below, which would otherwise claim this read.
    if (a.addr == paneltrace::kData && !a.write) return "id read";
    if (a.addr >= 0x6C000000 && a.addr < 0x70000000) return "panel";
    return "";
  };
  makeBoard({});
  LCD_Init();
  std::vector<Milestone> seen;
  for (const auto& a : accesses()) {
    std::string what = classify(a);
    // Accesses that belong to no milestone are left out and do not break a run.
    if (what.empty()) continue;
    bool idRead = std::any_of(seen.begin(), seen.end(),
                              [](const Milestone& m) { return m.what == "id read"; });
    // The register select in front of the first read is a write and would count as ordinary panel
    // traffic. Assigning it to the read makes the wait after reset end at the right access.
    if (what == "panel" && !idRead) what = "id read";  // its register select
    if (!seen.empty() && seen.back().what == what)
      seen.back().last = a.at;
    else
      seen.push_back({what, a.at, a.at});
  }
  std::vector<std::string> order;
  for (const auto& m : seen) order.push_back(m.what);
  EXPECT_EQ(order,
            (std::vector<std::string>{"bus pins", "bank", "PF7 set-up", "PB1 set-up", "PF7 high",
                                      "PB1 low", "PB1 high", "id read", "panel"}));
  // The indices used below need all the milestones to be there.
  ASSERT_EQ(seen.size(), 9u);
  const double cycle = double(sim::fsPerCycle(board().cpuHz()));
  // Measures from the last access of one milestone to the first of the next, so the length of a
  // run itself does not count.
  auto cycles = [&](size_t from, size_t to) {
    return double(seen[to].first - seen[from].last) / cycle;
  };
  EXPECT_NEAR(cycles(0, 1), 0x1FFFFF * 7.0, 20);  // the settling wait of 0x1FFFFF passes
  EXPECT_NEAR(cycles(5, 6), 10 * 700000.0, 20);   // reset low for delay(10)
  EXPECT_NEAR(cycles(6, 7), 5 * 700000.0, 20);    // then delay(5) to the identification read
  EXPECT_FALSE(panel().inReset());
  EXPECT_TRUE(panel().pf7());
}

// ---- primitives

TEST_F(LcdTest, FillAreaPixelCounts) {
  // Both corners are inclusive: (780 - 20 + 1) * (450 - 30 + 1) = 761 * 421 = 320381. With the end
  // one below the start the width is 0, and only the window commands go out.
  const struct {
    uint32_t sx, ex, sy, ey;
    uint32_t pixels;
  } cases[] = {{20, 780, 30, 450, 320381}, {5, 5, 7, 7, 1}, {5, 4, 7, 7, 0}};
  for (const auto& c : cases) {
    fresh();
    SSD1963_FillArea(c.sx, c.ex, c.sy, c.ey, 0x12345);  // cut to 0x2345
    auto ws = bus();
    std::vector<Word> head = {
        C(0x2A), D(uint16_t(c.sx >> 8)), D(c.sx & 0xFF), D(uint16_t(c.ex >> 8)), D(c.ex & 0xFF),
        C(0x2B), D(uint16_t(c.sy >> 8)), D(c.sy & 0xFF), D(uint16_t(c.ey >> 8)), D(c.ey & 0xFF),
        C(0x2C)};
    // The 11 leading words set the column and row window and start the memory write; after them
    // comes one word per pixel.
    ASSERT_EQ(ws.size(), head.size() + c.pixels) << c.sx << "-" << c.ex;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ws.begin()));
    EXPECT_TRUE(std::all_of(ws.begin() + long(head.size()), ws.end(),
                            [](const Word& w) { return w == D(0x2345); }));
  }
  // The big one on the panel: inclusive corners, nothing outside.
  fresh();
  SSD1963_FillArea(20, 780, 30, 450, 0xFFE0);
  // The four corners must be painted, and the neighbours just outside must still have the colour
  // of a fresh panel.
  for (auto [x, y] : {std::pair{20, 30}, {780, 30}, {20, 450}, {780, 450}})
    EXPECT_EQ(panel().pixel(x, y), 0xFFE0);
  for (auto [x, y] : {std::pair{19, 30}, {781, 30}, {20, 29}, {780, 451}})
    EXPECT_EQ(panel().pixel(x, y), 0x0000);
}

TEST_F(LcdTest, ClearScreenFillsEveryPixel) {
  SSD1963_ClearScreen(0x1001F);
  // 800 * 480 = 384000 pixels follow the 11 words that set up the window.
  EXPECT_EQ(bus().size(), 11u + 384000u);
  const auto& f = panel().frame();
  EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint16_t p) { return p == 0x001F; }));
}

TEST_F(LcdTest, SetPixelIsThirteenWritesEndingInNop) {
  // Start and end are the same in both directions, so the window is a single pixel: 5 + 5 words
  // for it, then the memory write, the colour and the closing command.
  GLCD_SetPixel(10, 20, 0x12345);
  EXPECT_EQ(bus(), (std::vector<Word>{C(0x2A), D(0), D(10), D(0), D(10), C(0x2B), D(0), D(20), D(0),
                                      D(20), C(0x2C), D(0x2345), C(0x00)}));
  EXPECT_EQ(panel().pixel(10, 20), 0x2345);
}

TEST_F(LcdTest, DrawLineInTextColor) {
  const struct {
    int x, y, length, direction;
    Plot first, last;
  } cases[] = {
      {40, 60, 720, 0, {40, 60, kGreen}, {759, 60, kGreen}},
      {40, 60, 5, 1, {40, 60, kGreen}, {40, 64, kGreen}},
      {300, 10, 3, 0, {44, 10, kGreen}, {46, 10, kGreen}},  // 8-bit x: 300 -> 44
      {250, 5, 10, 0, {250, 5, kGreen}, {259, 5, kGreen}},  // the sum is not cut
  };
  for (const auto& c : cases) {
    fresh();
    TextColor = kGreen;
    // The casts match the parameter widths. An x of 300 arrives as 300 - 256 = 44, while the
    // positions along the line may run past 255.
    LCD_DrawLine(uint8_t(c.x), uint16_t(c.y), uint16_t(c.length), uint8_t(c.direction));
    auto p = plotted();
    ASSERT_EQ(p.size(), size_t(c.length)) << c.x;
    EXPECT_EQ(p.front(), c.first);
    EXPECT_EQ(p.back(), c.last);
    // Each pixel is set on its own with the full 13-word sequence, not as one filled window.
    EXPECT_EQ(bus().size(), 13 * p.size());
  }
  fresh();
  LCD_DrawLine(10, 10, 0, 0);
  EXPECT_TRUE(bus().empty());
}

std::vector<Plot> points(std::initializer_list<std::pair<int, int>> xy, uint16_t color) {
  std::vector<Plot> out;
  for (auto [x, y] : xy) out.push_back({x, y, color});
  return out;
}

TEST_F(LcdTest, GlcdDrawLinePoints) {
  const uint16_t c = 0xF800;
  // The lists fix the drawing order as well as the points. Lines run towards larger x, and
  // vertical ones towards larger y, whichever end is given first.
  const struct {
    uint16_t x0, y0, x1, y1;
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
      {10, 0, 0, 3,
       points({{0, 3},
               {1, 3},
               {2, 2},
               {3, 2},
               {4, 2},
               {5, 2},
               {6, 1},
               {7, 1},
               {8, 1},
               {9, 0},
               {10, 0}},
              c)},
  };
  for (const auto& k : cases) {
    fresh();
    GLCD_DrawLine(k.x0, k.y0, k.x1, k.y1, c);
    EXPECT_EQ(plotted(), k.exact) << k.x0 << "," << k.y0 << " " << k.x1 << "," << k.y1;
  }

  fresh();
  GLCD_DrawLine(50, 70, 360, 400, c);  // y-major: dx 310, dy 330
  auto p = plotted();
  // One point for every row, both ends included: 400 - 70 + 1.
  ASSERT_EQ(p.size(), 331u);
  EXPECT_EQ(p.front(), (Plot{50, 70, c}));
  EXPECT_EQ(p.back(), (Plot{360, 400, c}));
  for (size_t i = 1; i < p.size(); ++i) {
    // Since dy is larger than dx, y advances at every point and x by at most one, which leaves no
    // gaps.
    EXPECT_EQ(p[i].y, p[i - 1].y + 1);
    EXPECT_TRUE(p[i].x - p[i - 1].x == 0 || p[i].x - p[i - 1].x == 1);
  }
}

TEST_F(LcdTest, DrawRectOutline) {
  // Height comes before width in the call. The far sides lie at x + width and y + height: 180 +
  // 220 = 400 and 200 + 160 = 360.
  const struct {
    int x, y, height, width;
    int left, top, right, bottom;
  } cases[] = {
      {180, 200, 160, 220, 180, 200, 400, 360}, {300, 10, 5, 20, 44, 10, 64, 15},  // 8-bit x
  };
  for (const auto& c : cases) {
    fresh();
    LCD_DrawRect(uint8_t(c.x), uint16_t(c.y), uint8_t(c.height), uint16_t(c.width), 0x001F);
    auto p = plotted();
    // Both ends count, so a width of 220 gives sides of 221 pixels.
    size_t w = size_t(c.right - c.left + 1), h = size_t(c.bottom - c.top + 1);
    // The corners belong to two sides each and are drawn twice, so nothing is subtracted for them.
    ASSERT_EQ(p.size(), 2 * w + 2 * h);
    EXPECT_EQ(p.front(), (Plot{c.left, c.top, 0x001F}));     // top, from the left
    EXPECT_EQ(p[w], (Plot{c.left, c.bottom, 0x001F}));       // bottom
    EXPECT_EQ(p[2 * w], (Plot{c.left, c.top, 0x001F}));      // left, from the top
    EXPECT_EQ(p.back(), (Plot{c.right, c.bottom, 0x001F}));  // right ends in the corner
    // Every point must lie on one of the four lines and also between the corners.
    for (const auto& q : p) {
      EXPECT_TRUE(q.x == c.left || q.x == c.right || q.y == c.top || q.y == c.bottom) << q;
      EXPECT_TRUE(q.x >= c.left && q.x <= c.right && q.y >= c.top && q.y <= c.bottom) << q;
    }
  }
}

// The midpoint circle worked out here on its own: eight points per step, x through the 8-bit
// cursor column, y through 16 bits. Counts the steps each branch of the decision took.
std::vector<Plot> circle(int xc, int yc, int r, uint16_t color, int& inside, int& outside) {
  std::vector<Plot> out;
  inside = outside = 0;
  // The decision value. For radius 10 it starts at -17 and goes through -11 and -1 to 13; that
  // step is the first to take the other branch, which lowers it by 18 to -5 and y to 9.
  int d = 3 - 2 * r;
  // Covers one octant, from x = 0 to the diagonal; the eight points mirror it. Radius 0 gives a
  // single step.
  for (int x = 0, y = r; x <= y; ++x) {
    const std::pair<int, int> eight[] = {{xc + x, yc + y}, {xc + x, yc - y}, {xc - x, yc + y},
                                         {xc - x, yc - y}, {xc + y, yc + x}, {xc + y, yc - x},
                                         {xc - y, yc + x}, {xc - y, yc - x}};
    for (auto [px, py] : eight) out.push_back({px & 0xFF, py & 0xFFFF, color});
    if (d < 0) {
      d += 4 * x + 6;
      ++inside;
    } else {
      // Uses y before it is lowered in the next line, so the two lines must not change places.
      d += 4 * (x - y) + 10;
      --y;
      ++outside;
    }
  }
  return out;
}

TEST_F(LcdTest, DrawCirclePointsInEveryOctant) {
  const struct {
    int x, y, r;
  } cases[] = {
      {120, 130, 10},   // both branches of the decision, all eight octants on the panel
      {200, 200, 100},  // columns past 255 wrap through the 8-bit cursor
      {10, 5, 12},      // rows above 0 wrap through 16 bits
      {10, 20, 0},      // one step: the centre eight times
  };
  for (const auto& c : cases) {
    fresh();
    TextColor = kGreen;
    LCD_DrawCircle(uint8_t(c.x), uint16_t(c.y), uint16_t(c.r));
    int inside = 0, outside = 0;
    auto expected = circle(c.x, c.y, c.r, kGreen, inside, outside);
    // Small radii need not take both branches: radius 0 starts at 3 and makes only one step.
    if (c.r >= 10) {
      EXPECT_GT(inside, 0);
      EXPECT_GT(outside, 0);
    }
    EXPECT_EQ(plotted(), expected) << "radius " << c.r;
    EXPECT_EQ(bus().size(), 13 * expected.size());  // window, two memory-write starts, the pixel
  }
}

// ---- text

// The cell's pixels on the panel, compared with what the glyph says, pixel by pixel.
void expectCell(const sim::Ssd1963& panel, const sFONT& font, int x, int y, uint8_t code,
                uint16_t fg, uint16_t bg) {
  // The code must have a glyph in this font, because the table is indexed without a check.
  const uint16_t* glyph = &font.table[(code - 0x20) * font.Height];
  for (int r = 0; r < font.Height; ++r)
    for (int i = 0; i < font.Width; ++i) {
      // The same bit order as the font tables use: bit 0 is on the left at width 16, the top bit
      // at widths 12 and 8.
      unsigned mask = font.Width > 12 ? (1u << i) : ((0x80u << ((font.Width / 12) * 8)) >> i);
      // A failed assertion leaves only this helper, so one wrong cell gives one message and the
      // calling test goes on.
      ASSERT_EQ(panel.pixel(unsigned(x + i), unsigned(y + r)), (glyph[r] & mask) ? fg : bg)
          << "char 0x" << std::hex << int(code) << std::dec << " at " << i << "," << r;
    }
}

TEST_F(LcdTest, DisplayCharDrawsAnOpaqueCell) {
  TextColor = 0xF800;
  LCD_DisplayChar(250, 180, 0x40);
  auto p = plotted();
  // Background pixels are drawn too, so whatever was in the cell before is overwritten.
  ASSERT_EQ(p.size(), 16u * 24u);
  EXPECT_EQ(p.front().x, 250);
  EXPECT_EQ(p.front().y, 180);
  // 250 + 15 = 265 lies past 255, so the columns inside a cell must not be cut to 8 bits.
  EXPECT_EQ(p.back().x, 265);
  EXPECT_EQ(p.back().y, 203);
  expectCell(panel(), Font16x24, 250, 180, 0x40, 0xF800, kWhite);
  // 384 pixels at 13 words each.
  EXPECT_EQ(bus().size(), 4992u);
}

TEST_F(LcdTest, GlyphColumnsInEveryFont) {
  // Known rows: the leftmost column is bit 0 in the 16-pixel font, the top bit otherwise.
  const struct {
    sFONT* font;
    char c;
    int row;
    std::vector<int> columns;
  } cases[] = {
      {&Font16x24, 'F', 3, {3, 4}},   // 0x0018
      {&Font12x12, 'F', 2, {2}},      // 0x2000
      {&Font8x12, 'F', 4, {1}},       // 0x0040
      {&Font8x8, 'A', 0, {2, 3, 4}},  // 0x0038
  };
  for (const auto& c : cases) {
    fresh();
    LCD_SetFont(c.font);
    LCD_DisplayChar(0, 0, uint8_t(c.c));
    std::vector<int> set;
    // Text is black on white after fresh(), so a black pixel marks a set bit. 0x2000 is 0x8000
    // shifted right by 2 and gives column 2; 0x0040 is 0x80 shifted by 1 and gives column 1.
    for (int x = 0; x < c.font->Width; ++x)
      if (panel().pixel(unsigned(x), unsigned(c.row)) == 0x0000) set.push_back(x);
    EXPECT_EQ(set, c.columns) << c.font->Width << "x" << c.font->Height << " " << c.c;
    expectCell(panel(), *c.font, 0, 0, uint8_t(c.c), 0x0000, kWhite);
  }
}

TEST_F(LcdTest, CharactersWithoutGlyphDrawABlankCell) {
  // Codes just outside each font's range and at the extremes. The largest font ends at 0x7E, the
  // others at 0x7F, so 0x7F is blank only in the former.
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
    // The full cell must still be drawn, in the background colour, so that old text under it
    // disappears.
    EXPECT_EQ(p.size(), size_t(c.font->Width * c.font->Height)) << int(c.code);
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](const Plot& q) { return q.color == kWhite; }))
        << int(c.code);
  }
  // 0x7F is a glyph in the smaller fonts: a solid block in the 8 x 8 one.
  fresh();
  LCD_SetFont(&Font8x8);
  LCD_DisplayChar(100, 100, 0x7F);
  auto p = plotted();
  EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](const Plot& q) { return q.color == 0x0000; }));
}

TEST_F(LcdTest, StringLineCellPositions) {
  // Cells start at column 31 and are 16 apart. The fifteenth is at 31 + 14 * 16 = 255, the next at
  // 271, which wraps in 8 bits to 15, and the one after that is back at 31 on the same row.
  const struct {
    const char* text;
    std::vector<int> columns;  // of each cell's top-left pixel
  } cases[] = {
      {"   Hallo Welt!", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239}},
      {"*** Lantern ", {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207}},
      {"ABCDEFGHIJKLMNOP",
       {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239, 255, 15}},
      {"ABCDEFGHIJKLMNOPQ",
       {31, 47, 63, 79, 95, 111, 127, 143, 159, 175, 191, 207, 223, 239, 255, 15, 31}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fresh();
    LCD_DisplayStringLine(116, c.text);
    auto p = plotted();
    ASSERT_EQ(p.size(), 384 * c.columns.size()) << c.text;
    for (size_t k = 0; k < c.columns.size(); ++k) {
      // Each cell contributes 384 plots, so cell k begins at plot 384 * k and ends 383 plots
      // later, on row 116 + 23 = 139.
      EXPECT_EQ(p[384 * k].x, c.columns[k]) << c.text << " cell " << k;
      EXPECT_EQ(p[384 * k].y, 116);
      EXPECT_EQ(p[384 * k + 383].y, 139);
    }
  }
  // The leading blanks are cells of background.
  fresh();
  LCD_DisplayStringLine(116, "   Hallo Welt!");
  // Three blanks cover columns 31 to 78, and the first letter follows at 31 + 3 * 16 = 79.
  for (unsigned x = 31; x < 79; ++x)
    for (unsigned y = 116; y < 140; ++y) ASSERT_EQ(panel().pixel(x, y), kWhite) << x << "," << y;
  expectCell(panel(), Font16x24, 79, 116, 'H', 0x0000, kWhite);
}

}  // namespace
