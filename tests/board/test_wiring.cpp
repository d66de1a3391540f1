// The board's wiring: which part hangs on which pins, seen from the registers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TouchPanel/TouchPanel.h"
#include "board_fixture.h"
#include "lcd/lcd.h"
#include "panel_trace.h"
#include "app/touch_script.h"
#include "sim/parts/ads7843.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kPanelA15 = 1u << 16;  // the panel's register select: FSMC A15

// The panel's reset on PB1.
class WiringTest : public BoardTest {};

TEST_F(WiringTest, ResetFollowsPb1) {
  EXPECT_TRUE(board().panel.inReset());  // PB1 floats low at power-on
  board().gpio('B').drive(1, true);
  EXPECT_FALSE(board().panel.inReset());
  board().gpio('B').drive(1, false);
  EXPECT_TRUE(board().panel.inReset());
}

// On the board: PENIRQ on PC5, the converter on SPI3 behind PA15.
class TouchBoardTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    SystemInit();
    wr(0x40023830, rd(0x40023830) | 0x7);  // GPIOA..C clocks
    wr(0x40023840, 1u << 15);              // SPI3 clock
    // PB3, PB4, PC12 to SPI3 (AF6), PA15 output high, PC5 input with pull-up
    wr(0x40020400, (rd(0x40020400) & ~0x3C0u) | 0x280);
    wr(0x40020420, (rd(0x40020420) & ~0xFF000u) | 0x66000);
    wr(0x40020800, (rd(0x40020800) & ~(3u << 24) & ~(3u << 10)) | (2u << 24));
    wr(0x40020824, (rd(0x40020824) & ~0xF0000u) | 0x60000);
    wr(0x4002080C, (rd(0x4002080C) & ~(3u << 10)) | (1u << 10));
    wr(0x40020014, 1u << 15);
    wr(0x40020000, (rd(0x40020000) & ~(3u << 30)) | (1u << 30));
    wr(kCr1, 0x0104 | 0x0200 | (4u << 3) | 0x40);  // master, soft NSS, PCLK1 / 32, enabled
  }
  uint32_t rd(uint32_t a) { return board().read(a, 4); }
  void wr(uint32_t a, uint32_t v) { board().write(a, 4, v); }
  bool pc5() { return (rd(0x40020810) >> 5) & 1; }
  uint8_t transfer(uint8_t b) {
    while (!(rd(kSr) & 2)) {
    }
    wr(kDr, b);
    while (!(rd(kSr) & 1)) {
    }
    return uint8_t(rd(kDr));
  }
  // Read_X / Read_Y as the firmware does them: select, three bytes, deselect.
  int convert(uint8_t control) {
    wr(0x40020014, 0);
    transfer(control);
    uint8_t hi = transfer(0), lo = transfer(0);
    wr(0x40020014, 1u << 15);
    return ((hi << 8 | lo) >> 3) & 0xFFF;
  }
  static constexpr uint32_t kCr1 = 0x40003C00, kSr = 0x40003C08, kDr = 0x40003C0C;
};

TEST_F(TouchBoardTest, ConversionsOverSpi3) {
  board().touch.press(618, 239);
  EXPECT_EQ(convert(0x90), board().touch.rawForColumn(618));
  EXPECT_EQ(convert(0xD0), board().touch.rawForRow(239));
  board().touch.pressRaw(4095, 1);
  EXPECT_EQ(convert(0x90), 4095);
  EXPECT_EQ(convert(0xD0), 1);
}

TEST_F(TouchBoardTest, PenLineLowOnlyWhilePressedWithPowerDownZero) {
  struct Row {
    uint8_t control;  // the last conversion's control byte
    bool pressedLevel;
  };
  const Row rows[] = {{0x90, false}, {0x91, true}, {0x92, true}, {0x93, true}, {0xD0, false}};
  EXPECT_TRUE(pc5());
  board().touch.press(10, 10);
  EXPECT_FALSE(pc5());  // power-up state: pen interrupt enabled
  for (const Row& r : rows) {
    convert(r.control);
    EXPECT_EQ(pc5(), r.pressedLevel) << std::hex << int(r.control);
    board().touch.release();
    EXPECT_TRUE(pc5()) << std::hex << int(r.control);
    board().touch.press(10, 10);
    EXPECT_EQ(pc5(), r.pressedLevel) << std::hex << int(r.control);
  }
  EXPECT_TRUE(board().touch.pressed());
}

// Records every change of the lines it listens to, as "line=value" ('z': floating).
struct LineLog : sim::ProbeListener {
  std::vector<std::string> changes;
  void changed(const sim::Probe& line, sim::Femtos, uint32_t value) override {
    changes.push_back(std::string(line.name()) + "=" +
                      (value == sim::Probe::kFloating ? "z" : std::to_string(value)));
  }
  void hold(const sim::Probe&, sim::Femtos) override {}
  void release(const sim::Probe&) override {}
};

// spi3.pen is PC5 under the board's name for it: floating from reset until the port pulls it
// (the board has no pull-up of its own), then what the pull and the converter make of it.
TEST_F(WiringTest, PenLineShowsWhatPc5Shows) {
  LineLog log;
  std::vector<std::string> start;
  for (sim::Probe* p = board().firstProbe(); p; p = p->next()) {
    std::string name = std::string(p->group()) + "." + p->name();
    if (name != "spi3.pen" && name != "gpio.pc5") continue;
    start.push_back(
        name + (p->value() == sim::Probe::kFloating ? "=z" : "=" + std::to_string(p->value())));
    p->listen(&log);
  }
  EXPECT_EQ(start, (std::vector<std::string>{"gpio.pc5=z", "spi3.pen=z"}));
  auto pull = [this](uint32_t code) {  // PC5's PUPDR field: 0 none, 1 up, 2 down
    board().write(0x4002080C, 4, (board().read(0x4002080C, 4) & ~(3u << 10)) | code << 10);
  };
  pull(1);
  board().touch.press(10, 10);
  board().touch.release();
  pull(0);
  board().touch.press(10, 10);
  pull(2);
  board().touch.release();
  EXPECT_EQ(log.changes, (std::vector<std::string>{"pc5=1", "pen=1", "pc5=0", "pen=0", "pc5=1",
                                                   "pen=1", "pc5=z", "pen=z", "pc5=0", "pen=0"}));
  for (sim::Probe* p = board().firstProbe(); p; p = p->next()) p->listen(nullptr);
}

// The panel the board has fitted and the firmware's touch mapping belong together: a press on
// any column and any row puts the firmware's mark there.
TEST_F(WiringTest, TouchPanelCalibrationFitsTheFirmwaresMapping) {
  record(false);
  LCD_CtrlLinesConfig();
  LCD_FSMCConfig();
  board().gpio('B').drive(1, true);  // panel out of reset
  TP_Init();
  std::vector<std::pair<int, int>> pressed;
  for (int x = 0; x < sim::Ads7843::kWidth; ++x) pressed.push_back({x, 100});
  for (int y = 0; y < sim::Ads7843::kHeight; ++y) pressed.push_back({300, y});
  std::vector<app::TouchPress> presses;
  for (auto [x, y] : pressed) {
    app::TouchPress p;
    p.x = x;
    p.y = y;
    p.atPoll = presses.size() + 1;  // one poll each, back to back
    p.holdPolls = 1;
    presses.push_back(p);
  }
  // The marks are the 3 x 3 windows; their top-left corners are where the firmware put them.
  std::vector<std::pair<int, int>> marked;
  uint16_t command = 0;
  std::vector<uint16_t> params;
  int column = 0, page = 0, lastColumn = 0, lastPage = 0;
  board().observe([&](const sim::Access& a) {
    if (!a.write || a.addr < sim::soc::kFsmcRegion4.base) return;
    if (!(a.addr & kPanelA15)) {
      command = uint16_t(a.value);
      params.clear();
      if (command == 0x2C && lastColumn - column == 2 && lastPage - page == 2)
        marked.push_back({column, page});
      return;
    }
    params.push_back(uint16_t(a.value));
    if (params.size() == 4 && (command == 0x2A || command == 0x2B)) {
      (command == 0x2A ? column : page) = params[0] << 8 | params[1];
      (command == 0x2A ? lastColumn : lastPage) = params[2] << 8 | params[3];
    }
  });
  app::TouchPlayer player(board(), presses);
  point();
  EXPECT_EQ(marked, pressed);
}

}  // namespace
