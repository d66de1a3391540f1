#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/cpu/elf_image.h"

struct uc_struct;

namespace sim::cpu {

// The flash image itself on the board: a Cortex-M4F core emulated by the unicorn library,
// reaching the board's devices through the same bus as the PC build. The library runs the
// instructions; the exception model is ours, as the core does it: reset from the vector table,
// stacking (the extended frame while the FPU context is active), EXC_RETURN, unstacking, tail
// chaining, faults and their escalation, with the board's interrupt controller deciding what is
// taken. Board time is one cycle per instruction plus what each bus access costs.
class CortexM4 : public EmulatedCore, public MemoryPort {
 public:
  static constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 64 * 1024;
  static constexpr uint32_t kStackPaint = 0xA5C35AC3;
  static constexpr uint32_t kBlockSlots = 4096;

  CortexM4(Board& board, const ElfImage& image);
  ~CortexM4() override;
  CortexM4(const CortexM4&) = delete;
  CortexM4& operator=(const CortexM4&) = delete;

  // From reset until the run stops; throws Stopped as the PC build does.
  [[noreturn]] void run();

  uint64_t instructions() const { return instructions_ + counted_; }
  double hostSeconds() const { return hostSeconds_; }
  // The stack the image reserves (its .co_stack section), painted at reset: how much of it
  // was ever written.
  struct StackUse {
    uint32_t size;
    uint32_t used;
  };
  std::optional<StackUse> stackUse() const;

  void interruptTakeable() override;
  [[noreturn]] void fault(int exception) override;
  uint8_t* span(uint32_t addr, uint32_t length) override;

  // For the callbacks (C linkage, no exceptions through them).
  struct Mmio {
    CortexM4* cpu;
    uint32_t base;
  };
  uint64_t mmioRead(const Mmio& m, uint32_t offset, unsigned size);
  void mmioWrite(const Mmio& m, uint32_t offset, unsigned size, uint32_t value);
  void onBlock(uint32_t addr, uint32_t size) {
    BlockCount& b = blockCounts_[(addr >> 1) & (kBlockSlots - 1)];
    if (b.addr != addr || b.size != size)
      b = {addr, uint16_t(size), uint16_t(instructionsIn(addr, size))};
    counted_ += b.count;
    if (counted_ >= budget_) due(b.count);
  }
  void onInterrupt(uint32_t intno);
  void onInvalidAccess(int type, uint32_t addr, int size);

 private:
  uint32_t instructionsIn(uint32_t addr, uint32_t size);
  // The counted cycles go onto the board clock.
  void sync();
  // Cycles until the board must look next: the next event, or at once when an interrupt waits.
  void regrant();
  void due(uint32_t blockInstructions);
  void abort();
  bool masked() const;
  bool mustStop() const;

  // Runs until the context the firmware halted in is reached again (or forever when it runs
  // normally: the run ends by a Stopped).
  void execute();
  void takeWaiting();
  void afterStop(int err);
  void enter(int exception, bool tailChain);
  void exceptionReturn(uint32_t excret);
  void sleep();

  uint32_t reg(int id) const;
  void setReg(int id, uint32_t value);
  uint32_t load32(uint32_t addr, const char* what);
  void store32(uint32_t addr, uint32_t value, const char* what);

  Board& board_;
  uc_struct* uc_ = nullptr;
  std::vector<uint8_t> flash_, sram_, ccm_;
  std::vector<Mmio> mmio_;
  // Instructions per translated block, by start address: the block hook runs once per block
  // executed, so this is on the hot path; a small direct-mapped table stays in cache.
  struct BlockCount {
    uint32_t addr = 1;  // odd: no block starts there
    uint16_t size = 0, count = 0;
  };
  std::vector<BlockCount> blockCounts_;
  uint32_t haltAddr_ = 0;
  std::optional<ElfImage::Symbol> stack_;
  uint32_t initialSp_ = 0;

  uint64_t counted_ = 0;  // cycles run but not yet on the board clock
  uint64_t budget_ = 0;   // the board looks when counted_ reaches it
  uint64_t instructions_ = 0;
  double hostSeconds_ = 0;

  bool running_ = false;      // inside the library's run loop
  bool stopAsked_ = false;    // we stopped it (else a WFI did)
  bool aborted_ = false;      // the run is over: the error waits in error_
  std::exception_ptr error_;  // what a callback caught
  int pendingFault_ = 0;      // exception to take at the next boundary
  int interrupted_ = -1;      // a core exception the library reported
  struct Invalid {
    int type = -1;  // the library's memory access type, -1: none
    uint32_t addr = 0, size = 0;
  } invalid_;            // the access the library refused last
  bool halted_ = false;  // the firmware reached its halt seam
  int haltDepth_ = 0;    // how many exceptions were active then
};

}  // namespace sim::cpu
