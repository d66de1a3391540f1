#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/cortex_m4.h"
#include "sim/record/dwarf_lines.h"

namespace sim::record {

// Which code of the flash image a run executed, as an LCOV tracefile (genhtml renders it).
// While the core runs it counts translated blocks as they are entered and the control
// transfers between them; at the end those become the counts of lines, functions and
// branches of the image's line table (DebugLines).
//
// A line's count is how often execution entered it: came to its code from another line, or
// from nowhere (the reset, an exception's entry). The return from a call made on the line is
// no entry, nor is the return from an exception to the code it interrupted: an interrupt
// changes no count. A function's count is how often its entry was reached from outside it (an
// inlined copy counts under the function it was inlined from), a branch's two counts how
// often execution went on at its target (taken) or after it (not taken). Passes of an idle
// loop the core advanced at once count as run.
class Coverage final : public cpu::ExecutionObserver {
 public:
  // The image's debug information; DebugInfoError when it has none.
  explicit Coverage(const std::string& elfPath);
  ~Coverage() override;
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  // Counts what `cpu` executes from now on, added to what was counted before (a core built
  // afresh, at a debugger's reset, goes on adding).
  void attach(cpu::CortexM4& cpu);
  void detach();

  // The tracefile: TN, then per source file SF, FN/FNDA/FNF/FNH, with `branches`
  // BRDA/BRF/BRH, DA, LF/LH and end_of_record.
  std::string tracefile(bool branches) const;
  // Every instruction's executions (a check on the counts: they add up to the core's own).
  uint64_t instructionsRun() const;

  void entered(uint32_t addr, uint32_t size) override;
  void repeated(uint64_t passes) override;
  void stopped(uint32_t pc) override;

 private:
  static constexpr uint32_t kNowhere = ~0u;  // no instruction ran before
  struct Block {
    uint32_t addr, size;
    uint32_t last;  // its last instruction
    uint64_t runs = 0;
    // The last two blocks it went on to, and their edges' counters.
    uint32_t nextAt[2] = {kNowhere, kNowhere};
    uint64_t* nextCount[2] = {nullptr, nullptr};
  };
  Block& block(uint32_t addr, uint32_t size);
  uint64_t& edge(uint32_t from, uint32_t to) { return edges_[uint64_t(from) << 32 | to]; }
  uint32_t instructionBefore(const Block& b, uint32_t pc) const;
  uint32_t sp() const;

  std::unique_ptr<DebugLines> debug_;
  cpu::CortexM4* cpu_ = nullptr;
  std::unordered_map<uint64_t, Block> blocks_;    // by addr << 32 | size; nodes stay put
  std::vector<Block*> recent_;                    // a direct-mapped cache in front of blocks_
  std::unordered_map<uint64_t, uint64_t> edges_;  // from << 32 | to
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> cutShort_;  // [addr, pc) of a block
  Block* current_ = nullptr;  // entered last, in this run of the engine
  uint32_t currentFrom_ = kNowhere;
  // Where a context goes on when it runs again: the next instruction, the one before it and
  // the stack pointer there. `next_`: where the last run stopped; `interrupted_`: the
  // contexts exceptions pre-empted, innermost last.
  struct Context {
    uint32_t pc, from, sp;
  };
  bool haveNext_ = false;
  Context next_{};
  std::vector<Context> interrupted_;
  // Where stopped contexts of a core no longer attached were to go on: their branches'
  // directions (from << 32 | to).
  std::unordered_map<uint64_t, uint64_t> settled_;
  void settle(std::unordered_map<uint64_t, uint64_t>& into) const;
};

}  // namespace sim::record
