#pragma once
#include <cstdint>
#include <vector>

#include "sim/wires/panel_bus.h"

namespace sim {
class StateArchive;
}

namespace sim {

// An ILI9320 or ILI9325 controller, as far as the firmware's bring-up needs one: each command
// word selects a register, each data word is recorded as a write to it, and nothing is drawn
// (the board's picture is the SSD1963's). A data read of register 0 answers the
// identification value, any other register reads 0.
//
// While the reset input is low nothing is accepted; entering reset selects register 0. The
// recorded writes are the model's output and survive a reset.
class Ili932x : public PanelBus {
 public:
  struct RegisterWrite {
    uint16_t reg;
    uint16_t value;
    bool operator==(const RegisterWrite&) const = default;
    void state(StateArchive& a);
  };

  // Whether a controller answering `id` to the identification read is one of these.
  static bool answersTo(uint16_t id) { return id == 0x9320 || id == 0x9325; }

  explicit Ili932x(uint16_t id) : id_(id) {}

  void writeCommand(uint16_t word) override {
    if (!reset_) index_ = word;
  }
  void writeData(uint16_t word) override {
    if (!reset_) writes_.push_back({index_, word});
  }
  uint16_t readCommand() override { return peekCommand(); }
  uint16_t readData() override { return peekData(); }
  uint16_t peekCommand() const override { return 0; }
  uint16_t peekData() const override { return !reset_ && index_ == 0 ? id_ : 0; }

  // Inputs: the reset line (active low) and PF7.
  void resetLine(bool level);
  void pf7Line(bool level) { pf7_ = level; }

  uint16_t id() const { return id_; }
  bool inReset() const { return reset_; }
  bool pf7() const { return pf7_; }
  uint16_t index() const { return index_; }
  const std::vector<RegisterWrite>& registerWrites() const { return writes_; }

  // The lines, the register selected and every write recorded so far.
  void state(StateArchive& a);

 private:
  uint16_t id_;
  bool reset_ = true, pf7_ = false;  // reset input low until told otherwise
  uint16_t index_ = 0;
  std::vector<RegisterWrite> writes_;
};

}  // namespace sim
