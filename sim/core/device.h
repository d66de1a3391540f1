#pragma once
#include <cstdint>

namespace sim {

// What sits behind an address range of the bus. Offsets are relative to the range's base;
// size is the access width in bytes (1, 2 or 4).
class BusTarget {
 public:
  virtual ~BusTarget() = default;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

}  // namespace sim
