#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/device.h"

namespace sim {

// A peripheral's registers as a table, one row per register: reset value, which bits a write
// stores, and optional side effects. Sub-word accesses work on byte lanes as on the AHB/APB
// bridges of the chip.
struct Register {
  const char* name;
  uint32_t offset;
  uint32_t reset = 0;
  uint32_t writable = 0xFFFFFFFF;  // bits a write stores
  // Computes what a read returns from the stored value (read-only status, live inputs, ...).
  std::function<uint32_t(uint32_t stored)> onRead = {};
  // Runs after the store with the old value and the written bits (lanes not written are 0 in
  // `lanes`): write-one-to-clear, triggers, derived state.
  std::function<void(uint32_t old, uint32_t written, uint32_t lanes)> onWrite = {};
};

class RegisterFile : public BusTarget {
 public:
  RegisterFile(std::string name, uint32_t span, std::vector<Register> rows);

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, unsigned size, uint32_t value) override;

  // The stored value, for the model itself (no side effects, no bus time).
  uint32_t& at(uint32_t offset);
  uint32_t at(uint32_t offset) const;
  void reset();
  const std::string& name() const { return name_; }

 private:
  const Register* row(uint32_t offset) const;

  std::string name_;
  std::vector<Register> rows_;
  std::vector<uint32_t> values_;   // parallel to rows_
  std::vector<int16_t> index_;     // word offset -> row, -1 for a hole
};

}  // namespace sim
