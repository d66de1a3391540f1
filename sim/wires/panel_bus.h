#pragma once
#include <cstdint>

namespace sim {

// The panel's side of a 16-bit parallel bus: the register-select input picks the command path
// (low) or the data path (high). The memory controller drives it; a panel model implements it.
class PanelBus {
 public:
  virtual ~PanelBus() = default;
  virtual void writeCommand(uint16_t word) = 0;
  virtual void writeData(uint16_t word) = 0;
  // The same data word `n` times, where the panel takes them so (false: none taken).
  virtual bool writeDataRepeated(uint16_t, uint64_t) { return false; }
  virtual uint16_t readCommand() = 0;
  virtual uint16_t readData() = 0;
  // What those reads would answer now, without their effects.
  virtual uint16_t peekCommand() const = 0;
  virtual uint16_t peekData() const = 0;
};

}  // namespace sim
