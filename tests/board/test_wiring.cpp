// The board's wiring: which part hangs on which pins, seen from the registers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TouchPanel/TouchPanel.h"
#include "board_fixture.h"
#include "lcd/lcd.h"
#include "panel_trace.h"
#include "touch_port.h"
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
    touchport::bringUp(board());
  }
  bool pc5() { return touchport::pc5(board()); }
  int convert(uint8_t control) { return touchport::convert(board(), control); }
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
