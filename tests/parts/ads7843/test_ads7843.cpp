// The touch converter model: control bytes, the serial frame, the pen line and the panel's
// calibration against the firmware's mapping.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "sim/parts/ads7843.h"
#include "stm32f4xx.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes shift(sim::Ads7843& adc, const Bytes& mosi) {
  Bytes miso;
  for (uint8_t b : mosi) miso.push_back(adc.exchange(b));
  return miso;
}

TEST(Ads7843, ControlByteDecoding) {
  using C = sim::Ads7843::Control;
  struct Row {
    uint8_t byte;
    C fields;
  };
  const Row rows[] = {
      {0x90, {1, false, false, 0}},  // X, 12 bits, differential, power-down between conversions
      {0xD0, {5, false, false, 0}},  // Y
      {0x98, {1, true, false, 0}},   // 8-bit mode
      {0x94, {1, false, true, 0}},   // single-ended
      {0xA7, {2, false, true, 3}},   // IN3, always powered
      {0xE5, {6, false, true, 1}},   // IN4
      {0x82, {0, false, false, 2}}, {0xFF, {7, true, true, 3}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(sim::Ads7843::decode(r.byte), r.fields) << std::hex << int(r.byte);
}

TEST(Ads7843, SerialFramesGiveTheDataSheetBitAlignment) {
  struct Row {
    const char* what;
    uint16_t rx, ry;
    Bytes mosi, miso;
  };
  const Row rows[] = {
      {"24 clocks, mid scale", 2048, 0, {0x90, 0, 0}, {0, 0x40, 0x00}},
      {"24 clocks, full scale", 4095, 0, {0x90, 0, 0}, {0, 0x7F, 0xF8}},
      {"24 clocks, zero", 0, 0, {0x90, 0, 0}, {0, 0x00, 0x00}},
      {"24 clocks, LSB", 1, 0, {0x90, 0, 0}, {0, 0x00, 0x08}},
      {"Y channel", 0, 0xABC, {0xD0, 0, 0}, {0, 0x55, 0xE0}},
      {"8-bit mode", 0xFF0, 0, {0x98, 0, 0}, {0, 0x7F, 0x80}},
      {"other channels convert 0", 4095, 4095, {0xA0, 0, 0}, {0, 0, 0}},
      {"zeros before the start bit are ignored", 2048, 0, {0, 0x90, 0, 0}, {0, 0, 0x40, 0}},
      {"start bit mid-byte", 4095, 0, {0x09, 0x00, 0x00}, {0, 0x07, 0xFF}},
      // The next control byte goes in while the result's last bits come out.
      {"16 clocks per conversion",
       0x123,
       0xFED,
       {0x90, 0, 0xD0, 0, 0},
       {0, 0x09, 0x18, 0x7F, 0x68}},
  };
  for (const Row& r : rows) {
    sim::Ads7843 adc;
    adc.select(true);
    adc.pressRaw(r.rx, r.ry);
    EXPECT_EQ(shift(adc, r.mosi), r.miso) << r.what;
  }
}

TEST(Ads7843, ChipSelectFramesTheInterface) {
  sim::Ads7843 adc;
  adc.pressRaw(4095, 4095);
  EXPECT_EQ(shift(adc, {0x90, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF}));  // not selected: DOUT floats
  adc.select(true);
  EXPECT_EQ(shift(adc, {0x90, 0}), (Bytes{0, 0x7F}));
  adc.select(false);  // ends the conversion under way
  adc.select(true);
  EXPECT_EQ(shift(adc, {0}), (Bytes{0}));
  adc.release();
  EXPECT_EQ(shift(adc, {0x90, 0, 0}), (Bytes{0, 0, 0}));  // a released panel converts to 0
}

TEST(Ads7843, NoiseIsBoundedAndSeeded) {
  auto samples = [](unsigned amplitude, uint64_t seed) {
    sim::Ads7843 adc;
    adc.select(true);
    adc.pressRaw(2000, 4090);
    adc.setNoise(amplitude, seed);
    std::vector<int> v;
    for (int i = 0; i < 200; ++i) {
      Bytes m = shift(adc, {uint8_t(i % 2 ? 0xD0 : 0x90), 0, 0});
      v.push_back(((m[1] << 8 | m[2]) >> 3) & 0xFFF);
    }
    return v;
  };
  std::vector<int> a = samples(8, 1), b = samples(8, 1), c = samples(8, 2), quiet = samples(0, 1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  bool varied = false;
  for (size_t i = 0; i < a.size(); ++i) {
    int centre = i % 2 ? 4090 : 2000;
    EXPECT_EQ(quiet[i], centre);
    EXPECT_LE(a[i], std::min(centre + 8, 4095));
    EXPECT_GE(a[i], centre - 8);
    varied |= a[i] != centre;
  }
  EXPECT_TRUE(varied);
}

// The firmware's fixed mapping from raw values to the screen, in its unsigned arithmetic.
uint32_t column(uint32_t x) {
  uint32_t lx = 800 - (10 * x - 1400) / 47;
  return lx > 799 ? 799 : lx;
}
uint32_t row(uint32_t y) {
  uint32_t ly = 480 - (10 * y - 1900) / 75;
  return ly > 479 ? 479 : ly;
}

TEST(Ads7843, ScreenToRawToScreenIsExactEverywhere) {
  for (int x = 0; x < 800; ++x) ASSERT_EQ(column(sim::Ads7843::rawForColumn(x)), uint32_t(x)) << x;
  for (int y = 0; y < 480; ++y) ASSERT_EQ(row(sim::Ads7843::rawForRow(y)), uint32_t(y)) << y;
  // A few by value; off-panel positions are held to the edge.
  struct Point {
    int x, y;
    uint16_t rx, ry;
  };
  const Point points[] = {{0, 0, 3902, 3794}, {799, 479, 147, 201}, {-5, 600, 3902, 201}};
  for (const Point& p : points) {
    EXPECT_EQ(sim::Ads7843::rawForColumn(p.x), p.rx) << p.x;
    EXPECT_EQ(sim::Ads7843::rawForRow(p.y), p.ry) << p.y;
  }
}

}  // namespace
