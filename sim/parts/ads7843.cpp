#include "sim/parts/ads7843.h"

#include <algorithm>
#include <cmath>

#include "sim/core/state.h"

namespace sim {

Ads7843::Control Ads7843::decode(uint8_t byte) {
  return Control{uint8_t((byte >> 4) & 7), bool(byte & 0x08), bool(byte & 0x04), uint8_t(byte & 3)};
}

namespace {
// The raw value at the centre of pixel `p` of `pixels` along `axis`, to the nearest count.
uint16_t centre(const Ads7843::Axis& axis, int pixels, int p) {
  double at = (std::clamp(p, 0, pixels - 1) + 0.5) / pixels;
  double raw = axis.atFirstEdge + (axis.atLastEdge - axis.atFirstEdge) * at;
  return uint16_t(std::clamp(std::lround(raw), 0l, 4095l));
}
}  // namespace

uint16_t Ads7843::rawForColumn(int x) const { return centre(panel_.x, kWidth, x); }
uint16_t Ads7843::rawForRow(int y) const { return centre(panel_.y, kHeight, y); }

void Ads7843::pressRaw(uint16_t rx, uint16_t ry) {
  bool before = penIrq();
  rawX_ = std::min<uint16_t>(rx, 4095);
  rawY_ = std::min<uint16_t>(ry, 4095);
  pressed_ = true;
  penChanged(before);
}

void Ads7843::release() {
  bool before = penIrq();
  pressed_ = false;
  penChanged(before);
}

void Ads7843::setNoise(unsigned amplitude, uint64_t seed) {
  noise_ = amplitude;
  noiseState_ = seed;
}

void Ads7843::onPenIrq(std::function<void(bool)> fn) {
  penIrq_ = std::move(fn);
  if (penIrq_) penIrq_(penIrq());
}

void Ads7843::penChanged(bool before) {
  if (penIrq() != before && penIrq_) penIrq_(penIrq());
}

void Ads7843::select(bool selected) {
  selected_ = selected;
  // Chip select high resets the serial interface and floats DOUT.
  controlBits_ = 0;
  outBits_ = 0;
}

uint8_t Ads7843::exchange(uint8_t mosi) {
  if (!selected_) return 0xFF;
  uint8_t miso = 0;
  for (int bit = 7; bit >= 0; --bit) {
    bool dout = false;
    clock((mosi >> bit) & 1, dout);
    miso = uint8_t(miso << 1 | dout);
  }
  return miso;
}

// One DCLK period: the host samples DOUT on the rising edge, where DIN is taken in; DOUT then
// moves on at the falling edge.
void Ads7843::clock(bool din, bool& dout) {
  dout = outBits_ ? (out_ >> (outBits_ - 1)) & 1 : false;
  if (outBits_) --outBits_;
  if (controlBits_ == 0) {
    if (!din) return;
    controlBits_ = 1;
    shiftIn_ = 1;
    return;
  }
  shiftIn_ = uint8_t(shiftIn_ << 1 | din);
  if (++controlBits_ == 8) controlDone();
}

void Ads7843::controlDone() {
  controlBits_ = 0;
  control_ = shiftIn_;
  Control c = decode(control_);
  bool before = penIrq();
  penEnabled_ = c.powerDown == 0;
  uint16_t v = convert(c);
  // One clock of BUSY with DOUT low, then the result.
  out_ = c.eightBit ? v >> 4 : v;
  outBits_ = c.eightBit ? 9 : 13;
  penChanged(before);
}

uint16_t Ads7843::convert(const Control& c) {
  if (!pressed_ || (c.channel != kChannelX && c.channel != kChannelY)) return 0;
  int v = c.channel == kChannelX ? rawX_ : rawY_;
  if (noise_) {
    // splitmix64: the same seed gives the same noise on every machine
    uint64_t z = (noiseState_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    v += int(z % (2 * noise_ + 1)) - int(noise_);
  }
  return uint16_t(std::clamp(v, 0, 4095));
}

void Ads7843::state(StateArchive& a) {
  a(selected_, controlBits_, shiftIn_, control_, out_, outBits_, penEnabled_, pressed_, rawX_,
    rawY_, noise_, noiseState_);
  if (a.isLoading() && outBits_ > 32) throw StateError("the touch converter holds too many bits");
}

}  // namespace sim
