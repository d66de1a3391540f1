#pragma once
#include <cstdint>
#include <optional>

namespace sim {

// What sits behind an address range of the bus. Offsets are relative to the range's base;
// size is the access width in bytes (1, 2 or 4).
class BusTarget {
 public:
  virtual ~BusTarget() = default;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
  // The value a read would give now, with none of its side effects: no FIFO popped, no flag
  // cleared, no poll counted, nothing lazily committed. Empty where the read would end in a
  // bus error. Not const only so that a lazy model may work the answer out on its own state
  // and put that back.
  virtual std::optional<uint32_t> peek(uint32_t offset, unsigned size) = 0;
  // Takes `n` writes of `value` at once, where such writes look neither at the board's time nor
  // at anything that changes between them, and schedule nothing: false (and none taken)
  // elsewhere, and the board makes them one at a time.
  virtual bool writeRepeated(uint32_t, unsigned, uint32_t, uint64_t) { return false; }
};

}  // namespace sim
