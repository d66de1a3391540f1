#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/core/board.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/idle_loops.h"

namespace sim::cpu {

// What the core executed, for a recorder such as the coverage tracefile: each translated block
// as it is entered, the passes an idle-loop advance skipped in it, and where each run of the
// engine ended. Without one, the block hook pays one pointer test.
struct ExecutionObserver {
  virtual ~ExecutionObserver() = default;
  // The block [addr, addr + size) is about to run.
  virtual void entered(uint32_t addr, uint32_t size) = 0;
  // The block entered last ran this many more passes at once (an idle loop advanced).
  virtual void repeated(uint64_t passes) = 0;
  // The engine's run ended with the core at `pc`: what lies from `pc` on in the block entered
  // last did not run (none of it when `pc` is its start).
  virtual void stopped(uint32_t pc) = 0;
};

// Board time from the instructions run: one cycle an instruction, counted a translated block at
// a time, plus what each bus access costs (the board adds that). The counted cycles go onto the
// board clock in slices: the board is looked at when they reach its next event (the budget), or
// at the next block while an interrupt waits. An idle loop (IdleLoop) is advanced at once to
// the pass before it leaves, or to the last pass before the budget runs out, with the state
// running it would leave.
class CycleAccount {
 public:
  struct Due {
    virtual ~Due() = default;
    // At the block where the budget runs out, before it runs.
    virtual void due(uint32_t blockInstructions) = 0;
    // At an idle loop that never leaves, with nothing to come before the time limit; the
    // block has not run.
    virtual void stuck(uint32_t addr, uint32_t blockInstructions) = 0;
    // At a loop that stores to a device each pass: makes the store again as the core would,
    // where the last access the core made was this very store and it went through.
    enum class Repeat { NotMade, Made, MadeAndStops };  // the run stops once its pass ends
    virtual Repeat repeatStore(uint32_t addr, unsigned size, uint32_t value) = 0;
    // The same, for up to `passes` passes of `passInstructions` at once, where the device
    // takes them so (Board::writeRepeated): the number made, each ending before the board's
    // next event. Called with nothing counted off the clock but the pass's first block,
    // `leadInstructions`, taken off; the budget is granted afresh after.
    virtual uint64_t repeatStores(uint32_t addr, unsigned size, uint32_t value, uint64_t passes,
                                  uint32_t passInstructions, uint32_t leadInstructions) = 0;
    // At a block that touched a device when it last ran, with the board not due: the core may
    // run on from here by its own interpreter (stopping the library before the block).
    virtual void interpret(uint32_t blockInstructions) = 0;
  };
  static constexpr uint32_t kBlockSlots = 4096;

  CycleAccount(Board& board, Engine& engine, Due& due);

  // Everything run so far, counted or on the clock; of those, the ones advanced in idle loops.
  uint64_t instructions() const { return instructions_ + counted_; }
  uint64_t advanced() const { return advanced_; }
  // The passes of loops that store to a device made without running them (not counted as
  // advanced: their instructions and stores are each accounted as running them would).
  uint64_t repeated() const { return repeated_; }
  // A loaded state's counts, at a clean point (nothing counted but not on the clock).
  void restoreCounts(uint64_t instructions, uint64_t advanced, uint64_t repeated) {
    instructions_ = instructions;
    advanced_ = advanced;
    repeated_ = repeated;
    counted_ = budget_ = 0;
  }
  // Off, every pass of an idle loop runs (the comparison for the advance).
  void advanceIdleLoops(bool on) { advancing_ = on; }
  // A run that must stop at an instruction count (a replay): an idle loop is advanced no
  // further than it, and loops of device stores run pass by pass. 0: none.
  void limit(uint64_t instructions) { limit_ = instructions; }
  // The instructions run before the one at `pc`, in the block the core is in (from a hook
  // inside a run).
  uint64_t instructionsBefore(uint32_t pc) const;
  uint64_t limit() const { return limit_; }
  bool advancesIdleLoops() const { return advancing_; }

  // The counted cycles go onto the board clock.
  void sync();
  // Cycles until the board must look next: the next event, or at the next block when
  // `lookNow` (an interrupt or fault waits).
  void regrant(bool lookNow);
  // From the library's run, at once: the board looks at the next block.
  void lookAtNextBlock() { budget_ = counted_; }
  // From any thread (a debugger's client sent something): the board looks at the next block,
  // from the emulation's own thread, as it does for a device event.
  void poke() { poked_.store(true, std::memory_order_relaxed); }

  // For Due: takes the block back off the count before the board looks, and puts it on again
  // once the block is to run after all.
  void unrun(uint32_t blockInstructions) { counted_ -= blockInstructions; }
  void rerun(uint32_t blockInstructions) { counted_ = blockInstructions; }
  // For Due, where the run is stopped before the block: the library may yet run some of it
  // (with a count, its first instruction), so the block stays counted and afterRun() takes
  // off what did not run.
  void stopBeforeBlock(uint32_t blockInstructions) {
    counted_ = blockInstructions;
    stopping_ = true;
  }
  // From a hook at the first instruction of the block being run: it stops there.
  void stopBeforeBlockHere() { stopping_ = true; }
  uint32_t blockStart() const { return last_ ? last_->addr : 1; }
  // After every run of the engine, with the pc it stopped at.
  void afterRun(uint32_t pc) {
    if (stopping_) stoppedAt(pc);
    stopping_ = false;
  }

  // A run that ended inside the last block counted (a count of instructions, a single step):
  // the instructions from `pc` on did not run and come off the count.
  void stoppedAt(uint32_t pc);

  // The code changed (a new image in flash, code in RAM rewritten): the counts per block and
  // the loops found are worked out afresh.
  void forgetBlocks();
  // The number of instructions in the Thumb code at [addr, addr + size).
  uint32_t instructionsIn(uint32_t addr, uint32_t size) const;

  // --- for the interpreter, which runs blocks the library translated as the library would
  // Off, no block is marked for it (every block's hook stays on its short way).
  void markDeviceBlocks(bool on) { marking_ = on; }
  // The block the library translated at `addr`, where one is known and is not an idle loop's:
  // its slot, size and count.
  static uint32_t slotOf(uint32_t addr) { return (addr & (2 * kBlockSlots - 2)) / 2; }
  bool known(uint32_t addr, uint32_t& slotIndex, uint32_t& size, uint32_t& count) {
    BlockCount& b = slot(addr);
    if (b.addr != addr || (b.size & kLoop)) return false;
    slotIndex = slotOf(addr);
    size = b.size & ~kFlags;
    count = b.count;
    return true;
  }
  // Whether the library ran code from RAM: stores the interpreter makes would not drop what
  // it translated there.
  bool ranCodeOutsideFlash() const { return codeOutsideFlash_; }
  bool idleLoopAt(uint32_t addr) {
    const BlockCount& b = slot(addr);
    return b.addr == addr && (b.size & kLoop);
  }
  // Enters the known block as the block hook would; false where the hook would have the board
  // look first (nothing counted: the library enters it, and its hook looks).
  bool enter(uint32_t slotIndex) {
    BlockCount& b = blockCounts_[slotIndex];
    if (counted_ + b.count >= budget_ || poked_.load(std::memory_order_relaxed)) return false;
    counted_ += b.count;
    last_ = &b;
    return true;
  }
  // The block entered last touched a device (from a device access): its next entry by the
  // library goes the long way, where the interpreter may take over.
  void touchedDevice() {
    if (marking_ && last_ && last_->loop == -1 && kFlashArea.holds(last_->addr))
      last_->size |= kDevice;
  }
  // The interpreter does not run the block at `addr`: its hook stays on the short way.
  void notInterpreted(uint32_t addr) {
    BlockCount& b = slot(addr);
    if (b.addr != addr || b.loop != -1) return;
    b.size &= ~kDevice;
    b.loop = kNotInterpreted;
  }
  // The block entered last ran `ran` of its instructions: the library runs the rest, from `pc`,
  // as a block of its own, which counts them again; its hook takes them as counted already and
  // does not look (the block they are part of was looked at).
  void resumeInside(uint32_t ran, uint32_t pc);

  void observe(ExecutionObserver* observer) { observer_ = observer; }
  ExecutionObserver* observer() const { return observer_; }

  // Once per translated block run, called by the library straight from the translated code:
  // all but the count and the budget's test is out of line. An idle loop's block is kept under
  // a size no block has, so that it takes the way out of line.
  void onBlock(uint32_t addr, uint32_t size) {
    if (observer_) [[unlikely]]
      observer_->entered(addr, size);
    BlockCount& b = slot(addr);
    if (b.addr != addr || b.size != size) [[unlikely]]
      return unusual(addr, size);
    last_ = &b;
    counted_ += b.count;
    if (counted_ >= budget_ || poked_.load(std::memory_order_relaxed)) [[unlikely]]
      look(b);
  }

 private:
  struct BlockCount;
  static constexpr uint32_t kLoop = 1u << 31;    // in BlockCount::size
  static constexpr uint32_t kDevice = 1u << 30;  // touched a device: see touchedDevice()
  static constexpr uint32_t kFlags = kLoop | kDevice;
  static constexpr int32_t kNotInterpreted = -2;  // in BlockCount::loop
  // Slot (addr / 2) % kBlockSlots, its byte offset taken from the address in one mask.
  BlockCount& slot(uint32_t addr) {
    static_assert(sizeof(BlockCount) == 16);
    return *reinterpret_cast<BlockCount*>(reinterpret_cast<char*>(blockCounts_.data()) +
                                          size_t(addr & (2 * kBlockSlots - 2)) * 8);
  }
  // A block seen for the first time in its slot, or an idle loop's.
  [[gnu::noinline]] void unusual(uint32_t addr, uint32_t size);
  void fill(BlockCount& b, uint32_t addr, uint32_t size);
  // The block's budget ran out, the board was poked, or the block is an idle loop.
  [[gnu::noinline]] void look(const BlockCount& b);
  void advance(const IdleLoop& loop);
  void repeatStores(const IdleLoop& loop, uint32_t at);
  uint64_t storeAtOnce(const IdleLoop& loop, uint32_t at, uint32_t value, uint64_t passes);
  // The registers a pass sets and the flags, as the pass before `counter` left them.
  void standAfterPasses(const IdleLoop& loop, uint32_t counter);
  // A value at the start of the pass whose counter this is (no loads).
  uint32_t valueAt(const IdleLoop::Value& v, uint32_t counter) const;
  uint32_t storedValue(const IdleLoop& loop, uint32_t counter) const;

  Board& board_;
  Engine& engine_;
  Due& due_;
  // Instructions per translated block, by start address: the block hook runs once per block
  // executed, so this is on the hot path; a small direct-mapped table stays in cache.
  struct BlockCount {
    uint32_t addr = 1;  // odd: no block starts there
    uint32_t size = 0;  // with kLoop for an idle loop's block
    uint32_t count = 0;
    int32_t loop = -1;  // index into loops_, or kNotInterpreted
  };
  // Every block looked at for a loop, by address and size: the index into loops_, or -1.
  std::unordered_map<uint64_t, int32_t> analysed_;
  std::vector<IdleLoop> loops_;
  bool advancing_ = true;
  uint64_t limit_ = 0;
  bool stopping_ = false;
  uint64_t advanced_ = 0;
  uint64_t repeated_ = 0;
  std::array<BlockCount, kBlockSlots> blockCounts_;
  BlockCount* last_ = nullptr;
  bool marking_ = false;
  bool codeOutsideFlash_ = false;
  uint32_t owed_ = 0;  // see resumeInside
  bool resuming_ = false;
  uint64_t counted_ = 0;  // cycles run but not yet on the board clock
  uint64_t budget_ = 0;   // the board looks when counted_ reaches it
  std::atomic<bool> poked_ = false;
  bool poked() {
    if (!poked_.load(std::memory_order_relaxed)) return false;
    poked_.store(false, std::memory_order_relaxed);
    return true;
  }
  uint64_t instructions_ = 0;
  ExecutionObserver* observer_ = nullptr;
};

}  // namespace sim::cpu
