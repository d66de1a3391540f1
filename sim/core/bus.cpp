/*
 * Fills the two-level table that turns an address into its region, one slot for each 1 KiB mapped.
 * Index 0 means unmapped at both levels, so the constructor reserves page 0 and region 0.
 */
#include "sim/core/bus.h"

#include <stdexcept>

namespace sim {

Bus::Bus() : l1_(65536, 0), pages_(1), regions_(1) {}

void Bus::map(uint32_t base, uint32_t size, BusTarget& target, BusKind kind, std::string name) {
  if (base % 1024 != 0 || size % 1024 != 0 || size == 0)
    throw std::logic_error("bus: " + name + " is not mapped on 1 KiB boundaries");
  if (regions_.size() >= 0xFFFF) throw std::logic_error("bus: too many regions");
  regions_.push_back({base, size, &target, kind, std::move(name)});
  auto index = uint16_t(regions_.size() - 1);
  // The counter is 64-bit so that a range ending at 4 GiB finishes instead of wrapping.
  for (uint64_t a = base; a < uint64_t(base) + size; a += 1024) {
    uint16_t& page = l1_[a >> 16];
    if (page == 0) {
      pages_.push_back({});
      page = uint16_t(pages_.size() - 1);
    }
    uint16_t& slot = pages_[page][(a >> 10) & 63];
    if (slot != 0)
      throw std::logic_error("bus: " + regions_.back().name + " overlaps " + regions_[slot].name);
    slot = index;
  }
}

}  // namespace sim
