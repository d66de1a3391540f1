#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/device.h"

namespace sim {

// Which bus an address range hangs on; it decides what an access costs.
enum class BusKind : uint8_t { Core, Ahb, Apb1, Apb2, Fsmc, Count };

struct Region {
  uint32_t base;
  uint32_t size;
  BusTarget* target;
  BusKind kind;
  std::string name;
};

// Address decoder: two table lookups per access (64 KiB pages, then 1 KiB slots), which is
// the granularity of every block on this chip.
class Bus {
 public:
  Bus();
  void map(uint32_t base, uint32_t size, BusTarget& target, BusKind kind, std::string name);
  const Region* find(uint32_t addr) const {
    uint16_t page = l1_[addr >> 16];
    if (page == 0) return nullptr;
    uint16_t r = pages_[page][(addr >> 10) & 63];
    return r == 0 ? nullptr : &regions_[r];
  }
  // Every mapped range, in mapping order.
  std::vector<Region> regions() const { return {regions_.begin() + 1, regions_.end()}; }

 private:
  std::vector<uint16_t> l1_;
  std::vector<std::array<uint16_t, 64>> pages_;
  std::vector<Region> regions_;
};

}  // namespace sim
