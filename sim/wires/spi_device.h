#pragma once
#include <cstdint>

namespace sim {

// The part on an SPI port's wires. The port clocks it eight bits at a time; a part that is
// not selected sees no clocks and leaves its data output alone.
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  // Chip select asserted (low on the wire) or released.
  virtual void select(bool selected) = 0;
  // Eight clocks, most significant bit first: takes the MOSI bits, returns the MISO bits.
  virtual uint8_t exchange(uint8_t mosi) = 0;
};

}  // namespace sim
