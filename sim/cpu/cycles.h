#pragma once
#include <cstdint>
#include <vector>

#include "sim/core/board.h"
#include "sim/cpu/engine.h"

namespace sim::cpu {

// Board time from the instructions run: one cycle an instruction, counted a translated block at
// a time, plus what each bus access costs (the board adds that). The counted cycles go onto the
// board clock in slices: the board is looked at when they reach its next event (the budget), or
// at the next block while an interrupt waits.
class CycleAccount {
 public:
  // Called at the block where the budget runs out, before it runs.
  struct Due {
    virtual ~Due() = default;
    virtual void due(uint32_t blockInstructions) = 0;
  };
  static constexpr uint32_t kBlockSlots = 4096;

  CycleAccount(Board& board, Engine& engine, Due& due);

  // Everything run so far, counted or on the clock.
  uint64_t instructions() const { return instructions_ + counted_; }

  // The counted cycles go onto the board clock.
  void sync();
  // Cycles until the board must look next: the next event, or at the next block when
  // `lookNow` (an interrupt or fault waits).
  void regrant(bool lookNow);
  // From the library's run, at once: the board looks at the next block.
  void lookAtNextBlock() { budget_ = counted_; }

  // For Due: takes the block back off the count before the board looks, and puts it on again
  // once the block is to run after all.
  void unrun(uint32_t blockInstructions) { counted_ -= blockInstructions; }
  void rerun(uint32_t blockInstructions) { counted_ = blockInstructions; }

  // A run that ended inside the last block counted (a count of instructions, a single step):
  // the instructions from `pc` on did not run and come off the count.
  void stoppedAt(uint32_t pc);

  // The number of instructions in the Thumb code at [addr, addr + size).
  uint32_t instructionsIn(uint32_t addr, uint32_t size) const;

  void onBlock(uint32_t addr, uint32_t size) {
    BlockCount& b = blockCounts_[(addr >> 1) & (kBlockSlots - 1)];
    if (b.addr != addr || b.size != size)
      b = {addr, uint16_t(size), uint16_t(instructionsIn(addr, size))};
    last_ = &b;
    counted_ += b.count;
    if (counted_ >= budget_) due_.due(b.count);
  }

 private:
  Board& board_;
  Engine& engine_;
  Due& due_;
  // Instructions per translated block, by start address: the block hook runs once per block
  // executed, so this is on the hot path; a small direct-mapped table stays in cache.
  struct BlockCount {
    uint32_t addr = 1;  // odd: no block starts there
    uint16_t size = 0, count = 0;
  };
  std::vector<BlockCount> blockCounts_;
  const BlockCount* last_ = nullptr;
  uint64_t counted_ = 0;  // cycles run but not yet on the board clock
  uint64_t budget_ = 0;   // the board looks when counted_ reaches it
  uint64_t instructions_ = 0;
};

}  // namespace sim::cpu
