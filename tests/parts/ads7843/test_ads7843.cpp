// The touch converter model: control bytes, the serial frame, the pen line and the panel's
// calibration (the board's own is held to the firmware's mapping in the board's tests).
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "model_state.h"
#include "sim/parts/ads7843.h"
#include "stm32f4xx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A panel whose X falls and Y rises across the screen.
const sim::Ads7843::Panel kPanel{{4000, 100}, {200, 3800}};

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
    sim::Ads7843 adc(kPanel);
    adc.select(true);
    adc.pressRaw(r.rx, r.ry);
    EXPECT_EQ(shift(adc, r.mosi), r.miso) << r.what;
  }
}

TEST(Ads7843, ChipSelectFramesTheInterface) {
  sim::Ads7843 adc(kPanel);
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
    sim::Ads7843 adc(kPanel);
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

// A press converts to the raw value at its pixel's centre, to the nearest count; positions off
// the screen are held to its edge, values off the converter's range to 0 and 4095.
TEST(Ads7843, PressConvertsThePixelCentre) {
  struct Case {
    sim::Ads7843::Panel panel;
    int x, y;
    uint16_t rx, ry;
  };
  const sim::Ads7843::Panel past{{4200, -100}, {-50, 4500}};
  const Case cases[] = {
      {kPanel, 0, 0, 3998, 204},      // 4000 - 3900 / 1600, 200 + 3600 / 960
      {kPanel, 799, 479, 102, 3796},  // one half pixel short of the far edges
      {kPanel, 400, 240, 2048, 2004}, {kPanel, -5, 600, 3998, 3796},
      {past, 0, 0, 4095, 0},          {past, 799, 479, 0, 4095},
  };
  for (const Case& c : cases) {
    sim::Ads7843 adc(c.panel);
    EXPECT_EQ(adc.rawForColumn(c.x), c.rx) << c.x;
    EXPECT_EQ(adc.rawForRow(c.y), c.ry) << c.y;
    adc.select(true);
    adc.press(c.x, c.y);
    Bytes x = shift(adc, {0x90, 0, 0}), y = shift(adc, {0xD0, 0, 0});
    EXPECT_EQ(((x[1] << 8 | x[2]) >> 3) & 0xFFF, c.rx);
    EXPECT_EQ(((y[1] << 8 | y[2]) >> 3) & 0xFFF, c.ry);
  }
  // Finer than the screen: every pixel its own value, in the axis' direction.
  sim::Ads7843 adc(kPanel);
  for (int x = 1; x < sim::Ads7843::kWidth; ++x)
    ASSERT_LT(adc.rawForColumn(x), adc.rawForColumn(x - 1)) << x;
  for (int y = 1; y < sim::Ads7843::kHeight; ++y)
    ASSERT_GT(adc.rawForRow(y), adc.rawForRow(y - 1)) << y;
}

}  // namespace

namespace {

// The converter with what it tells the pen line, as a trace.
struct Rig {
  sim::Ads7843 adc{kPanel};
  std::string trace;
  Rig() {
    adc.onPenIrq([this](bool low) { trace += low ? "pen-low " : "pen-high "; });
    trace.clear();
  }
  void state(sim::StateArchive& a) { adc.state(a); }
};

// Saved at every step (between the bits of a control byte, with a result half out, pressed,
// powered down) and loaded into a fresh converter or the one that ran on: the same bits on
// DOUT and the same pen line from there, the noise's sequence included; a load tells the pen
// line nothing.
TEST(Ads7843, StateRoundTripsAtEveryStep) {
  struct Step {
    enum Kind : uint8_t { Select, Byte, Press, Release, Noise } kind;
    uint16_t a = 0, b = 0;
  };
  const std::vector<Step> steps = {
      {Step::Noise, 5, 77}, {Step::Press, 1234, 3000}, {Step::Select, 1},  {Step::Byte, 0x09},
      {Step::Byte, 0x00},   {Step::Byte, 0x00},        {Step::Byte, 0xD0}, {Step::Byte, 0x00},
      {Step::Byte, 0x93},  // a control byte started while the result goes out: power-down 11
      {Step::Byte, 0x00},   {Step::Release},           {Step::Byte, 0x90}, {Step::Press, 10, 20},
      {Step::Byte, 0x00},   {Step::Byte, 0x00},        {Step::Select, 0},  {Step::Byte, 0x90},
      {Step::Select, 1},    {Step::Byte, 0x98},        {Step::Byte, 0x00}, {Step::Byte, 0x00}};
  expectRoundTrips(
      steps.size(), [] { return std::make_unique<Rig>(); },
      [&](Rig& r, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          const Step& s = steps[i];
          switch (s.kind) {
            case Step::Select:
              r.adc.select(s.a != 0);
              break;
            case Step::Byte:
              r.trace += std::to_string(r.adc.exchange(uint8_t(s.a))) + " ";
              break;
            case Step::Press:
              r.adc.pressRaw(s.a, s.b);
              break;
            case Step::Release:
              r.adc.release();
              break;
            case Step::Noise:
              r.adc.setNoise(s.a, s.b);
              break;
          }
        }
        return std::move(r.trace);
      });
}

}  // namespace
