#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/device.h"

namespace sim {

class StateArchive;

// A peripheral's registers as a table, one row per register: reset value, the access kind of
// its bits, and optional side effects. Sub-word accesses work on byte lanes as on the AHB/APB
// bridges of the chip.
//
// Access kinds are columns, bit masks over the register:
//   writable      bits a write stores (read-write); a bit in none of the masks is read-only
//   clearOnOne    write-one-to-clear: writing 1 clears the bit, writing 0 leaves it
//   clearOnZero   clear-by-writing-zero: writing 0 clears the bit, writing 1 leaves it
//   writeOnly     the register reads as 0 whatever is stored (command and clear registers)
// Hooks are for real side effects only (triggers, derived state, live inputs).
struct Register {
  const char* name;
  uint32_t offset;
  uint32_t reset = 0;
  uint32_t writable = 0xFFFFFFFF;
  // What a read shows, from the stored value (status worked out from state, live inputs).
  // Free of side effects: a peek shows the same.
  std::function<uint32_t(uint32_t stored)> shows = {};
  // Runs after the store with the old value and the written bits (lanes not written are 0 in
  // `lanes`): triggers, derived state, effects on other registers.
  std::function<void(uint32_t old, uint32_t written, uint32_t lanes)> onWrite = {};
  uint32_t clearOnOne = 0;
  uint32_t clearOnZero = 0;
  bool writeOnly = false;
  // What a read does besides showing its value (clearing sequences, FIFO pops, poll
  // detection), given the value shown. A peek leaves it out.
  std::function<void(uint32_t shown)> onRead = {};
};

// Row helpers for the usual kinds, so tables read as the reference manual's.
inline Register readOnlyRow(const char* name, uint32_t offset, uint32_t reset = 0) {
  return Register{name, offset, reset, 0};
}
inline Register writeOnlyRow(const char* name, uint32_t offset, uint32_t writable = 0xFFFFFFFF) {
  Register r{name, offset, 0, writable};
  r.writeOnly = true;
  return r;
}

class RegisterFile : public BusTarget {
 public:
  RegisterFile(std::string name, uint32_t span, std::vector<Register> rows);

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, unsigned size, uint32_t value) override;
  std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;

  // The stored value, for the model itself (no side effects, no bus time). Inline: models
  // read their own and their neighbours' registers on every access.
  uint32_t& at(uint32_t offset) {
    uint32_t w = offset / 4;
    if (w >= index_.size() || index_[w] < 0) [[unlikely]]
      noRegister();
    return values_[size_t(index_[w])];
  }
  uint32_t at(uint32_t offset) const { return const_cast<RegisterFile*>(this)->at(offset); }
  void reset();
  const std::string& name() const { return name_; }
  // Every stored value, in row order: what a model saves to try something and put it back.
  const std::vector<uint32_t>& stored() const { return values_; }
  void restore(const std::vector<uint32_t>& values) { values_ = values; }
  // The stored values, for a saved state (the model saves its own members after them).
  void state(StateArchive& a);

 private:
  // The row of the register at `offset`, or -1 for a hole.
  int slot(uint32_t offset) const {
    uint32_t w = offset / 4;
    return w < index_.size() ? index_[w] : -1;
  }
  [[noreturn, gnu::cold]] void noRegister() const;
  // The whole word a read of row `i` shows, before its side effects.
  uint32_t word(size_t i) const;

  std::string name_;
  std::vector<Register> rows_;
  std::vector<uint32_t> values_;  // parallel to rows_
  std::vector<int16_t> index_;    // word offset -> row, -1 for a hole
};

}  // namespace sim
