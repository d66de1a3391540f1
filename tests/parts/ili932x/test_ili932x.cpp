// The ILI932x model on its own, and the board fitting the controller the identification names.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "model_state.h"
#include "panel_trace.h"

namespace {

using sim::Ili932x;
using W = Ili932x::RegisterWrite;

TEST(Ili932x, RegistersResetAndIdentification) {
  Ili932x p(0x9320);
  p.writeCommand(0x03);  // reset input low from power-on: not taken
  p.writeData(0x1111);
  p.resetLine(true);
  EXPECT_EQ(p.readData(), 0x9320);  // register 0 selected at reset
  p.writeCommand(0x03);
  p.writeData(0x1030);
  p.writeData(0x1018);  // every data word is a write to the selected register
  EXPECT_EQ(p.readData(), 0);
  p.writeCommand(0x2C);  // the SSD1963 commands the drawing sends land as register writes
  p.writeData(0xF800);
  p.resetLine(false);
  p.writeData(0x2222);
  EXPECT_EQ(p.readData(), 0);
  p.resetLine(true);
  EXPECT_EQ(p.index(), 0);
  p.writeData(0x0001);
  EXPECT_EQ(p.readCommand(), 0);
  EXPECT_EQ(p.registerWrites(),
            (std::vector<W>{{0x03, 0x1030}, {0x03, 0x1018}, {0x2C, 0xF800}, {0x00, 0x0001}}));
}

// Saved anywhere (in reset, a register selected, writes recorded) and loaded into a fresh
// controller or the one that ran on: the same writes and reads from there.
TEST(Ili932x, StateRoundTripsAtEveryStep) {
  using namespace paneltrace;
  const std::vector<Step> steps = {
      data(1),      resetLine(true), readData(),      cmd(0x03),  data(0x1030), data(0x1018),
      readData(),   cmd(0x00),       readData(),      cmd(0x22),  data(0xF800), resetLine(false),
      data(0x2222), readData(),      resetLine(true), readData(), data(5)};
  expectRoundTrips(
      steps.size(), [] { return std::make_unique<Ili932x>(0x9325); },
      [&](Ili932x& p, size_t from, size_t to) { return play(p, steps, from, to); });
}

class PanelFitTest : public BoardTest {};

TEST_F(PanelFitTest, TheIdentificationPicksTheController) {
  constexpr uint32_t kAhb3enr = 0x40023838, kBcr4 = 0xA0000018;
  for (uint16_t id : {0x0000, 0x1963, 0x9320, 0x9325, 0x9321}) {
    SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << id);
    sim::BoardConfig config;
    config.panelId = id;
    makeBoard(config);
    const bool ili = id == 0x9320 || id == 0x9325;
    EXPECT_EQ(ili ? board().ili932x.inReset() : board().panel.inReset(), true);  // PB1 low
    board().write(kAhb3enr, 4, 1);
    board().write(kBcr4, 4, 0x1011);
    board().gpio('B').drive(1, true);
    board().gpio('F').drive(7, true);
    board().write(paneltrace::kCommand, 2, 0x00);
    EXPECT_EQ(board().read(paneltrace::kData, 2), id);
    board().write(paneltrace::kCommand, 2, 0x36);
    board().write(paneltrace::kData, 2, 0x40);
    board().write(paneltrace::kCommand, 2, 0x2C);
    board().write(paneltrace::kData, 2, 0xF800);

    const std::vector<W> taken = {{0x36, 0x40}, {0x2C, 0xF800}};
    EXPECT_EQ(board().ili932x.registerWrites(), ili ? taken : std::vector<W>{});
    EXPECT_EQ(board().ili932x.pf7(), ili);
    EXPECT_EQ(board().panel.pf7(), !ili);
    // The SSD1963's frame is the picture: drawn on by its own controller only.
    EXPECT_EQ(board().panel.addressMode(), ili ? 0x00 : 0x40);
    EXPECT_EQ(board().panel.pixelsWritten(), ili ? 0u : 1u);
  }
}

}  // namespace
