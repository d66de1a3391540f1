#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip/rcc.h"
#include "sim/core/register_file.h"

namespace sim {

// A peripheral's registers behind its clock enable bit in RCC: while the clock is off they
// read 0 and ignore writes, as on the chip.
class ClockedRegisters : public RegisterFile {
 public:
  ClockedRegisters(std::string name, uint32_t span, std::vector<Register> rows, const Rcc& rcc,
                   const RccBits& clock)
      : RegisterFile(std::move(name), span, std::move(rows)), rcc_(rcc), clock_(clock) {}

  uint32_t read(uint32_t offset, unsigned size) override {
    return clocked() ? RegisterFile::read(offset, size) : 0;
  }
  void write(uint32_t offset, unsigned size, uint32_t value) override {
    if (clocked()) RegisterFile::write(offset, size, value);
  }
  std::optional<uint32_t> peek(uint32_t offset, unsigned size) override {
    return clocked() ? RegisterFile::peek(offset, size) : 0;
  }

 protected:
  bool clocked() const { return rcc_.clockEnabled(clock_); }
  const Rcc& rcc_;

 private:
  RccBits clock_;
};

}  // namespace sim
