#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sim/wires/panel_bus.h"

namespace sim {

class StateArchive;

// The SSD1963 controller with its 800 x 480 RGB565 panel, as the firmware drives it.
//
// Commands take their parameter bytes from the low byte of the following data words. The
// write_memory_start stream fills the window set by set_column_address/set_page_address in
// the order set_address_mode selects (bits 7, 6, 5: bottom to top, right to left, columns
// first); past the window's last pixel it continues at the window's first. Windows may lie
// anywhere in 0-65535; pixels outside the panel are dropped. A new command ends the stream.
// Unknown commands and surplus parameter words are ignored.
//
// While the reset input is low nothing is accepted; entering reset (and soft_reset) returns
// the registers to their defaults but leaves the frame memory alone.
//
// A data read after command 0x00 answers the identification value.
class Ssd1963 : public PanelBus {
 public:
  static constexpr unsigned kWidth = 800, kHeight = 480;
  static constexpr int8_t kStream = -1;  // parameter count of write_memory_start
  struct Command {
    uint8_t code;
    const char* name;
    int8_t params;
  };
  static const std::array<Command, 17> kCommands;

  explicit Ssd1963(uint16_t id = 0x0000);

  void writeCommand(uint16_t word) override;
  void writeData(uint16_t word) override {
    if (streaming_) {
      storePixel(word);
      return;
    }
    writeParameter(word);
  }
  // A fill: pixels of the stream (parameters are taken one by one).
  bool writeDataRepeated(uint16_t word, uint64_t n) override {
    if (!streaming_) return false;
    for (uint64_t i = 0; i < n; ++i) storePixel(word);
    return true;
  }
  uint16_t readCommand() override { return peekCommand(); }
  uint16_t readData() override { return peekData(); }
  uint16_t peekCommand() const override { return 0; }
  uint16_t peekData() const override;

  // Inputs: the reset line (active low) and PF7.
  void resetLine(bool level);
  void pf7Line(bool level) { pf7_ = level; }

  uint16_t pixel(unsigned x, unsigned y) const { return frame_[y * kWidth + x]; }
  const std::vector<uint16_t>& frame() const { return frame_; }
  uint16_t id() const { return id_; }
  bool inReset() const { return reset_; }
  bool pf7() const { return pf7_; }
  bool displayOn() const { return displayOn_; }
  uint8_t addressMode() const { return addressMode_; }
  // The last complete parameter set a command received (empty: none since reset).
  const std::vector<uint8_t>& parameters(uint8_t command) const { return params_[command]; }
  // Every word the stream has taken, on the panel or not.
  uint64_t pixelsWritten() const { return pixels_; }

  // The frame, the registers and where the command or the stream being received stands.
  void state(StateArchive& a);

 private:
  static constexpr uint8_t kPageReverse = 0x80, kColumnReverse = 0x40, kColumnsFirst = 0x20;
  static constexpr int8_t kUnknown = -2;

  void writeParameter(uint16_t word);
  void apply();
  void registersToDefaults();
  void startStream();
  // One axis of the window walk (columns or pages): from its first position to its last, or
  // back when reversed.
  struct Axis {
    int32_t first, last, at = 0;
    void state(StateArchive& a);
    void begin(bool reverse) { at = reverse ? last : first; }
    // True when it left the window and started again at the other edge.
    bool step(bool reverse) {
      at += reverse ? -1 : 1;
      if (at >= first && at <= last) return false;
      begin(reverse);
      return true;
    }
  };

  void storePixel(uint16_t word) {
    if (uint32_t(column_.at) < kWidth && uint32_t(page_.at) < kHeight)
      frame_[uint32_t(page_.at) * kWidth + uint32_t(column_.at)] = word;
    ++pixels_;
    bool columnsBack = addressMode_ & kColumnReverse, pagesBack = addressMode_ & kPageReverse;
    if (addressMode_ & kColumnsFirst) {
      if (page_.step(pagesBack)) column_.step(columnsBack);
    } else if (column_.step(columnsBack)) {
      page_.step(pagesBack);
    }
  }

  uint16_t id_;
  std::array<int8_t, 256> paramCount_{};
  std::vector<uint16_t> frame_;

  bool reset_ = false, pf7_ = false;
  // registers
  bool streaming_ = false, displayOn_ = false;
  uint8_t command_ = 0xFF;
  bool idCommand_ = false;  // the last command was 0x00
  int8_t expected_ = 0;
  uint8_t received_ = 0;
  std::array<uint8_t, 16> pending_{};
  std::array<std::vector<uint8_t>, 256> params_;
  Axis column_{0, kWidth - 1}, page_{0, kHeight - 1};  // the window and the stream's position
  uint8_t addressMode_ = 0;
  uint64_t pixels_ = 0;
};

}  // namespace sim
