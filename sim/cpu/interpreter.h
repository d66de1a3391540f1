#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sim::cpu::interp {

// The core's registers as the interpreter runs them.
struct State {
  uint32_t r[16];     // r[15]: the address of the next instruction to run (no Thumb bit)
  uint32_t apsr = 0;  // N Z C V Q in bits 31..27, as the xPSR holds them; other bits 0
};

// Where the interpreter's loads and stores go: memories it reads and writes itself, and the
// devices, called for any access inside a window.
struct Bus {
  virtual ~Bus() = default;
  struct Area {
    uint32_t base = 0, size = 0;
    uint8_t* bytes = nullptr;
    bool writable = false;  // flash is not: a store there is refused
  };
  Area areas[4];
  unsigned areaCount = 0;
  std::pair<uint32_t, uint64_t> windows[8];  // [base, end)
  unsigned windowCount = 0;
  // One device access, made as the core would make it (never unaligned). One that stops the
  // run sets `stopped`: the block is left at once (see Outcome::abandoned).
  virtual uint32_t deviceLoad(uint32_t addr, unsigned size) = 0;
  virtual void deviceStore(uint32_t addr, unsigned size, uint32_t value) = 0;
  bool stopped = false;
};

struct Op;

// A straight run of Thumb code the emulator library translated as one block, decoded once.
// Blocks start outside an IT block and do not end inside one.
class Block {
 public:
  // nullopt-like: nullptr where any instruction in [addr, addr + size) is not one the
  // interpreter runs (system, floating point, exclusive access, ...).
  static std::unique_ptr<Block> decode(const uint8_t* code, uint32_t addr, uint32_t size);
  ~Block();
  uint32_t addr() const { return addr_; }
  uint32_t size() const { return size_; }
  uint32_t instructions() const { return count_; }

  struct Outcome {
    uint32_t ran = 0;      // instructions run (all of them unless refused)
    bool refused = false;  // stopped before instruction `ran`: nothing of it happened
    uint8_t itState = 0;   // where refused: the ITSTATE there (EPSR IT bits), else 0
    // A device access stopped the run in instruction `ran`: as the library does, the block is
    // left there (that instruction's later accesses not made, its result not written but for
    // the words a multiple load had loaded before), and r[15] is the block's start.
    bool abandoned = false;
  };
  // Runs the block on `s`: r[15] ends where the next instruction is (the branch target, or
  // the block's end). Refused: r[15] is the refused instruction's address. Refused are an
  // access outside every area and window, a store to an area that is not writable, any
  // unaligned access, a branch to an address without the Thumb bit or at 0xF0000000 and
  // above, a division by zero; the library raises those itself.
  Outcome run(State& s, Bus& bus) const;

 private:
  Block(uint32_t addr, uint32_t size);  // out of line: Op is complete only there
  uint32_t addr_, size_;
  uint32_t count_ = 0;  // ops_.size(), where Op is complete
  std::vector<Op> ops_;
};

}  // namespace sim::cpu::interp
