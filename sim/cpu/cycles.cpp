#include "sim/cpu/cycles.h"

#include <algorithm>
#include <limits>

namespace sim::cpu {

CycleAccount::CycleAccount(Board& board, Engine& engine, Due& due)
    : board_(board), engine_(engine), due_(due), blockCounts_(kBlockSlots) {
  engine_.onBlock(
      [](uc_struct*, uint64_t addr, uint32_t size, void* self) {
        static_cast<CycleAccount*>(self)->onBlock(uint32_t(addr), size);
      },
      this);
}

uint32_t CycleAccount::instructionsIn(uint32_t addr, uint32_t size) const {
  std::vector<uint8_t> bytes(size);
  if (!engine_.read(addr, bytes.data(), size)) return size / 2;
  uint32_t n = 0;
  for (uint32_t i = 0; i + 1 < size; ++n) {
    uint16_t hw = uint16_t(bytes[i] | bytes[i + 1] << 8);
    i += (hw >> 11) >= 0x1D ? 4 : 2;  // 0b11101, 0b11110, 0b11111: a 32-bit encoding
  }
  return n;
}

void CycleAccount::stoppedAt(uint32_t pc) {
  if (!last_ || pc < last_->addr || pc >= last_->addr + last_->size) return;
  uint32_t notRun = last_->count - instructionsIn(last_->addr, pc - last_->addr);
  counted_ -= std::min<uint64_t>(counted_, notRun);
  last_ = nullptr;
}

void CycleAccount::sync() {
  if (!counted_) return;
  board_.advanceCycles(counted_);
  instructions_ += counted_;
  budget_ -= std::min(budget_, counted_);
  counted_ = 0;
}

void CycleAccount::regrant(bool lookNow) {
  if (lookNow) {
    budget_ = counted_;  // look at the next block (a masked interrupt: at every block)
    return;
  }
  Femtos next = board_.events().nextTime(), now = board_.now();
  if (next == EventQueue::kNever)
    budget_ = std::numeric_limits<uint64_t>::max();
  else
    budget_ = counted_ + (next <= now ? 0 : (next - now - 1) / board_.femtosPerCycle() + 1);
}

}  // namespace sim::cpu
