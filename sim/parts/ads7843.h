#pragma once
#include <cstdint>
#include <functional>

#include "sim/wires/spi_device.h"

namespace sim {
class StateArchive;
}

namespace sim {

// The ADS7843 touch-screen converter with its resistive panel, behind an SPI port.
//
// Serial interface, clock by clock: while selected, DIN is ignored until a start bit; the
// seven bits after it complete the control byte. The conversion's result then leaves DOUT
// most significant bit first, after one clock of BUSY (DOUT low): so in the usual 24-clock
// frame the two bytes after the control byte carry 0, D11..D0, 0, 0, 0 (8-bit mode: 0,
// D7..D0, then zeros). A control byte may start while the previous result is still going
// out (15 or 16 clocks per conversion); releasing chip select ends both.
//
// The panel: a resistive sheet over the 800 x 480 screen, whose calibration (what each axis
// reads at the screen's edges, linear between) the board gives. A press at a screen position
// converts on the X (A2..A0 = 001) and Y (101) channels to the raw value of that pixel's
// centre; other channels and a released panel convert to 0. Optional noise adds a seeded, uniform
// offset to each conversion. PENIRQ pulls low while the panel is pressed, as long as the last
// control byte left power-down mode 00 (the state at power-up); it is open drain and released
// otherwise.
class Ads7843 : public SpiDevice {
 public:
  struct Control {
    uint8_t channel;    // A2..A0
    bool eightBit;      // MODE
    bool singleEnded;   // SER/DFR
    uint8_t powerDown;  // PD1..PD0
    bool operator==(const Control&) const = default;
  };
  static constexpr uint8_t kChannelX = 1, kChannelY = 5;
  static constexpr int kWidth = 800, kHeight = 480;
  // One axis of the panel: the raw counts it reads at the screen's first edge (left, top) and
  // at its last (right, bottom). Either may be the larger.
  struct Axis {
    double atFirstEdge, atLastEdge;
  };
  struct Panel {
    Axis x, y;
  };

  explicit Ads7843(const Panel& panel) : panel_(panel) {}

  // The fields of a control byte; its start bit (bit 7) is taken as given.
  static Control decode(uint8_t byte);
  // The raw values of the centre of screen column x and row y (held to the screen's edges).
  uint16_t rawForColumn(int x) const;
  uint16_t rawForRow(int y) const;
  const Panel& panel() const { return panel_; }

  // --- the panel, for scripts and the window (screen positions: column x, row y)
  void press(int x, int y) { pressRaw(rawForColumn(x), rawForRow(y)); }
  void pressRaw(uint16_t rx, uint16_t ry);
  void release();
  bool pressed() const { return pressed_; }
  // Each conversion of a pressed panel is off by up to +-amplitude counts, from a sequence
  // fixed by `seed`; 0 turns noise off.
  void setNoise(unsigned amplitude, uint64_t seed);
  // Called whenever PENIRQ changes: true while it pulls the line low.
  void onPenIrq(std::function<void(bool asserted)> fn);
  bool penIrq() const { return pressed_ && penEnabled_; }

  // --- SpiDevice
  void select(bool selected) override;
  uint8_t exchange(uint8_t mosi) override;

  // The serial interface clock by clock, the result still going out, the pen and the noise's
  // sequence. PENIRQ is not told: the line's other side keeps its own level.
  void state(StateArchive& a);

 private:
  void clock(bool din, bool& dout);
  void controlDone();
  uint16_t convert(const Control& c);
  void penChanged(bool before);

  Panel panel_;
  bool selected_ = false;
  unsigned controlBits_ = 0;  // bits of the control byte taken so far, 0: waiting for a start bit
  uint8_t shiftIn_ = 0;
  uint8_t control_ = 0;
  uint32_t out_ = 0;  // bits still to leave DOUT, the next one at bit outBits_ - 1
  unsigned outBits_ = 0;
  bool penEnabled_ = true;

  bool pressed_ = false;
  uint16_t rawX_ = 0, rawY_ = 0;
  unsigned noise_ = 0;
  uint64_t noiseState_ = 0;
  std::function<void(bool)> penIrq_;
};

}  // namespace sim
