#include "sim/cpu/interpreter.h"

namespace sim::cpu::interp {
struct Op {
  int x;
};
Block::Block(uint32_t addr, uint32_t size) : addr_(addr), size_(size) {}
Block::~Block() = default;
uint32_t Block::instructions() const { return uint32_t(ops_.size()); }
std::unique_ptr<Block> Block::decode(const uint8_t*, uint32_t, uint32_t) { return nullptr; }
Block::Outcome Block::run(State&, Bus&) const { return {}; }
}  // namespace sim::cpu::interp
