/*
 * Models a display controller on a 16-bit panel bus as a small state machine. A known command word
 * takes effect at once, opens the pixel stream, or waits until the number of parameter words in
 * its table entry has arrived; only the complete set changes registers. The stream walks the
 * window held in two axes and writes the frame until the next command word. While the reset line
 * is low, command and data words are dropped.
 */
#include "sim/parts/ssd1963.h"

#include <bit>
#include <cstddef>

#include "sim/core/state.h"

namespace sim {

const std::array<Ssd1963::Command, 17> Ssd1963::kCommands = {{
    {0x00, "nop", 0},
    {0x01, "soft_reset", 0},
    {0x29, "set_display_on", 0},
    {0x2A, "set_column_address", 4},
    {0x2B, "set_page_address", 4},
    {0x2C, "write_memory_start", kStream},
    {0x36, "set_address_mode", 1},
    {0xB0, "set_lcd_mode", 7},
    {0xB4, "set_hori_period", 8},
    {0xB6, "set_vert_period", 7},
    {0xB8, "set_gpio_conf", 2},
    {0xBA, "set_gpio_value", 1},
    {0xD0, "set_dbc_conf", 1},
    {0xE0, "set_pll", 1},
    {0xE2, "set_pll_mn", 3},
    {0xE6, "set_lshift_freq", 3},
    {0xF0, "set_pixel_data_interface", 1},
}};

// Codes missing from the table stay kUnknown, which is negative but not kStream, so writeCommand
// does nothing more for them and writeParameter drops their words.
Ssd1963::Ssd1963(uint16_t id) : id_(id), frame_(std::size_t(kWidth) * kHeight, 0) {
  paramCount_.fill(kUnknown);
  for (const Command& c : kCommands) paramCount_[c.code] = c.params;
}

void Ssd1963::registersToDefaults() {
  streaming_ = false;
  displayOn_ = false;
  idCommand_ = false;
  expected_ = 0;
  received_ = 0;
  column_ = {0, kWidth - 1};
  page_ = {0, kHeight - 1};
  addressMode_ = 0;
}

// Acts only on the high-to-low edge; raising the line merely lets words in again.
void Ssd1963::resetLine(bool level) {
  bool entering = !level && !reset_;
  reset_ = !level;
  if (!entering) return;
  registersToDefaults();
  for (auto& p : params_) p.clear();  // the PLL settings too: a hardware reset
}

void Ssd1963::writeCommand(uint16_t word) {
  if (reset_) return;
  streaming_ = false;
  command_ = uint8_t(word);  // commands travel on D7-D0
  idCommand_ = command_ == 0x00;
  // A command that arrives mid-set abandons the bytes gathered so far, so half a window never
  // takes effect.
  received_ = 0;
  expected_ = paramCount_[command_];
  if (expected_ == kStream)
    startStream();
  else if (expected_ == 0)
    apply();
}

void Ssd1963::writeParameter(uint16_t word) {
  if (reset_) return;
  if (expected_ <= 0 || received_ >= expected_) return;
  pending_[received_++] = uint8_t(word);
  if (received_ == expected_) apply();
}

uint16_t Ssd1963::peekData() const {
  if (reset_) return 0;
  return idCommand_ ? id_ : 0;
}

// A reversed axis starts at its last position: columns 0 to 799 reversed begin at 799.
void Ssd1963::startStream() {
  streaming_ = true;
  column_.begin(addressMode_ & kColumnReverse);
  page_.begin(addressMode_ & kPageReverse);
}

void Ssd1963::apply() {
  const uint8_t* p = pending_.data();
  params_[command_].assign(p, p + received_);
  switch (command_) {
    case 0x01: {  // soft_reset keeps the PLL set-up (0xE0-0xE5)
      registersToDefaults();
      for (unsigned c = 0; c < params_.size(); ++c)
        if (c < 0xE0 || c > 0xE5) params_[c].clear();
      break;
    }
    case 0x29:
      displayOn_ = true;
      break;
    case 0x2A:
      // High byte first: 0x01 then 0x0F gives 271.
      column_.first = (p[0] << 8) | p[1];
      column_.last = (p[2] << 8) | p[3];
      break;
    case 0x2B:
      page_.first = (p[0] << 8) | p[1];
      page_.last = (p[2] << 8) | p[3];
      break;
    case 0x36:
      addressMode_ = p[0];
      break;
    default:
      break;  // kept in params_ for whoever looks
  }
}

void Ssd1963::Axis::state(StateArchive& a) { a(first, last, at); }

void Ssd1963::state(StateArchive& a) {
  // The frame is always the panel's size: its words as they stand, with no count.
  if constexpr (std::endian::native == std::endian::little)
    a.bytes(frame_.data(), frame_.size() * sizeof frame_[0]);
  else
    for (uint16_t& w : frame_) a(w);
  a(reset_, pf7_, streaming_, displayOn_, command_, idCommand_, expected_, received_, pending_,
    params_, column_, page_, addressMode_, pixels_);
  // The negative counts kStream and kUnknown pass; the upper bounds keep writeParameter's index
  // inside pending_.
  if (a.isLoading() && (received_ > pending_.size() || expected_ > int8_t(pending_.size())))
    throw StateError("the panel holds more parameters than it takes");
}

}  // namespace sim
