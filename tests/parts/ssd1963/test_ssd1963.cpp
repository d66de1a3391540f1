// The SSD1963 model on its own: how the controller places a pixel stream, its reset and its
// identification.
#include <gtest/gtest.h>

#include <initializer_list>

#include "model_state.h"
#include "panel_trace.h"
#include "sim/parts/ssd1963.h"

namespace {

using sim::Ssd1963;

void window(Ssd1963& p, unsigned sc, unsigned ec, unsigned sp, unsigned ep) {
  p.writeCommand(0x2A);
  for (unsigned v : {sc >> 8, sc & 0xFF, ec >> 8, ec & 0xFF}) p.writeData(uint16_t(v));
  p.writeCommand(0x2B);
  for (unsigned v : {sp >> 8, sp & 0xFF, ep >> 8, ep & 0xFF}) p.writeData(uint16_t(v));
}

void stream(Ssd1963& p, std::initializer_list<uint16_t> words) {
  p.writeCommand(0x2C);
  for (uint16_t w : words) p.writeData(w);
}

Ssd1963 livePanel(uint16_t id = 0) {
  Ssd1963 p(id);
  p.resetLine(true);
  return p;
}

TEST(Ssd1963, StreamOrderByAddressMode) {
  // A 3 x 2 window at (2..4, 3..4); pixels 1..6 land in the order the mode gives, 7 and 8
  // start over at the window's first pixel.
  using XY = std::pair<unsigned, unsigned>;
  const struct {
    uint8_t mode;
    std::vector<XY> order;
  } cases[] = {
      {0x00, {{2, 3}, {3, 3}, {4, 3}, {2, 4}, {3, 4}, {4, 4}}},
      {0x40, {{4, 3}, {3, 3}, {2, 3}, {4, 4}, {3, 4}, {2, 4}}},  // right to left
      {0x80, {{2, 4}, {3, 4}, {4, 4}, {2, 3}, {3, 3}, {4, 3}}},  // bottom to top
      {0xC0, {{4, 4}, {3, 4}, {2, 4}, {4, 3}, {3, 3}, {2, 3}}},
      {0x20, {{2, 3}, {2, 4}, {3, 3}, {3, 4}, {4, 3}, {4, 4}}},  // columns first
      {0x60, {{4, 3}, {4, 4}, {3, 3}, {3, 4}, {2, 3}, {2, 4}}},
      {0xA0, {{2, 4}, {2, 3}, {3, 4}, {3, 3}, {4, 4}, {4, 3}}},
      {0xE0, {{4, 4}, {4, 3}, {3, 4}, {3, 3}, {2, 4}, {2, 3}}},
      {0x10, {{2, 3}, {3, 3}, {4, 3}, {2, 4}, {3, 4}, {4, 4}}},  // refresh order only
  };
  for (const auto& c : cases) {
    Ssd1963 p = livePanel();
    p.writeCommand(0x36);
    p.writeData(c.mode);
    window(p, 2, 4, 3, 4);
    stream(p, {1, 2, 3, 4, 5, 6, 7, 8});
    for (size_t i = 0; i < 6; ++i) {
      uint16_t expect = uint16_t(i == 0 ? 7 : i == 1 ? 8 : i + 1);
      EXPECT_EQ(p.pixel(c.order[i].first, c.order[i].second), expect)
          << "mode " << int(c.mode) << " pixel " << i;
    }
    EXPECT_EQ(p.pixelsWritten(), 8u);
    EXPECT_EQ(std::count(p.frame().begin(), p.frame().end(), 0), long(p.frame().size() - 6));
  }
}

TEST(Ssd1963, PixelsOutsideThePanelAreDropped) {
  Ssd1963 p = livePanel();
  window(p, 798, 801, 478, 480);  // 4 x 3, of which 2 x 2 on the panel
  stream(p, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(p.pixel(798, 478), 1);
  EXPECT_EQ(p.pixel(799, 478), 2);
  EXPECT_EQ(p.pixel(798, 479), 5);
  EXPECT_EQ(p.pixel(799, 479), 6);
  EXPECT_EQ(std::count(p.frame().begin(), p.frame().end(), 0), long(p.frame().size() - 4));
  window(p, 0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF);
  stream(p, {9, 9, 9});
  EXPECT_EQ(std::count(p.frame().begin(), p.frame().end(), 9), 0);
}

TEST(Ssd1963, CommandsEndTheStreamAndTakeTheirParameters) {
  Ssd1963 p = livePanel();
  window(p, 0, 799, 0, 0);
  stream(p, {5});
  p.writeCommand(0x00);  // nop ends the memory write
  p.writeData(6);
  EXPECT_EQ(p.pixel(0, 0), 5);
  EXPECT_EQ(p.pixel(1, 0), 0);
  // Parameters from the low byte; surplus words are ignored, a cut-short set is not applied.
  p.writeCommand(0xB0);
  for (uint16_t w : {0x127, 0x00, 0x03, 0x1F, 0x01, 0xDF, 0x00, 0x55}) p.writeData(w);
  EXPECT_EQ(p.parameters(0xB0), (std::vector<uint8_t>{0x27, 0x00, 0x03, 0x1F, 0x01, 0xDF, 0x00}));
  p.writeCommand(0x2A);
  p.writeData(0);
  p.writeData(9);
  p.writeCommand(0x2C);
  p.writeData(7);
  EXPECT_EQ(p.pixel(0, 0), 7);  // the window is still the old one
  EXPECT_TRUE(p.parameters(0x2A).size() == 4);
  // Unknown commands swallow their data.
  p.writeCommand(0xAA);
  p.writeData(0x2C);
  EXPECT_EQ(p.pixel(1, 0), 0);
}

TEST(Ssd1963, ResetLineAndSoftReset) {
  Ssd1963 p;  // reset input low until told otherwise
  p.resetLine(false);
  window(p, 5, 5, 5, 5);
  stream(p, {1});
  EXPECT_EQ(p.pixel(5, 5), 0);
  p.writeCommand(0x00);
  EXPECT_EQ(p.readData(), 0);

  p.resetLine(true);
  p.writeCommand(0xE2);
  for (uint16_t w : {0x23, 0x02, 0x04}) p.writeData(w);
  p.writeCommand(0x36);
  p.writeData(0x40);
  window(p, 5, 6, 5, 5);
  p.writeCommand(0x01);  // soft_reset: defaults again, the PLL set-up and the memory stay
  EXPECT_EQ(p.addressMode(), 0);
  EXPECT_EQ(p.parameters(0xE2).size(), 3u);
  stream(p, {3});
  EXPECT_EQ(p.pixel(0, 0), 3);  // full-panel window

  stream(p, {4});
  p.resetLine(false);  // hardware reset cuts the stream
  p.resetLine(true);
  p.writeData(8);
  EXPECT_EQ(p.pixel(0, 0), 4);
  EXPECT_EQ(p.pixel(1, 0), 0);
  EXPECT_TRUE(p.parameters(0xE2).empty());
}
TEST(Ssd1963, Identification) {
  for (uint16_t id : {0x0000, 0x1963, 0x9325}) {
    Ssd1963 p = livePanel(id);
    p.writeCommand(0x00);
    EXPECT_EQ(p.readData(), id);
    p.writeCommand(0x2B);
    EXPECT_EQ(p.readData(), 0);
  }
}

}  // namespace

namespace {

// Saved anywhere (in reset, between a command's parameters, mid-stream with the pointer inside
// the window) and loaded into a fresh panel or the one that ran on: the same frame, registers
// and reads from there.
TEST(Ssd1963, StateRoundTripsAtEveryStep) {
  using namespace paneltrace;
  const std::vector<Step> steps = {
      data(9),    resetLine(true), cmd(0x36),  data(0x60),  // columns first, right to left
      cmd(0x2A),  data(0),         data(10),   data(0),    data(12),         cmd(0x2B),
      data(0),    data(20),        data(0),    data(21),   cmd(0x2C),        data(1),
      data(2),    data(3),         data(4),    data(5),    data(6),          data(7),
      data(8),  // round the window again
      cmd(0xE2),  data(0x23),      data(0x02), data(0x04), cmd(0x00),        readData(),
      cmd(0x29),  cmd(0x2C),       data(0xA),  data(0xB),  cmd(0xB0),        data(1),
      data(2),    cmd(0x01),       cmd(0x2C),  data(0xC),  resetLine(false), data(0xD),
      readData(), resetLine(true), cmd(0x00),  readData(), cmd(0x2C),        data(0xE)};
  expectRoundTrips(
      steps.size(), [] { return std::make_unique<Ssd1963>(0x1963); },
      [&](Ssd1963& p, size_t from, size_t to) { return paneltrace::play(p, steps, from, to); });
}

}  // namespace
