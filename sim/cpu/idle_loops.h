#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace sim::cpu {

// A translated block that branches back to its own start and whose only effect from one pass
// to the next is a counter step: a register, or one word of RAM, moved by one each pass. Every
// other register it writes is written before it is read, so the pass that runs last leaves
// them as running every pass would; it touches no device, stores nowhere else, and its branch
// decides on a compare of the counter (or of values no pass changes) with values no pass
// changes. Such a loop can be advanced in one step to the pass before the one where it leaves.
// Decoded with the capstone disassembler; anything it cannot prove is no IdleLoop.
struct IdleLoop {
  uint32_t addr = 0, size = 0;
  uint32_t instructions = 0;  // per pass

  // A value at the start of a pass: a constant, a register no pass writes, the word the
  // counter is, or a load of memory no pass writes.
  struct Value {
    enum Kind : uint8_t { Const, Reg, Counter, Load } kind = Const;
    uint8_t reg = 0;      // Reg: the register
    uint8_t load = 0;     // Load: index into loads
    uint32_t offset = 0;  // added to it
  };
  // An address: a register no pass writes plus an offset, or a constant (a literal pool).
  struct Address {
    bool constant = false;
    uint8_t reg = 0;
    uint32_t offset = 0;
    uint8_t size = 4;
  };

  enum class Counter : uint8_t { None, Reg, Memory } counter = Counter::None;
  uint8_t counterReg = 0;      // Reg
  Address counterWord;         // Memory
  int32_t step = 0;            // +1 or -1
  std::vector<Address> loads;  // the loads of memory no pass writes
  bool stores = false;         // a store to counterWord, or to `stored`, each pass
  Address stored;              // the one word stored to (the counter's, or one recomputed)
  // The store puts the same value at the same place each pass, and the counter is the only
  // register the loop writes: where `stored` is a device's, each pass's store can be made on
  // the bus without running the pass (the state after any pass is the counter and the flags).
  bool fixedStore = false;
  Value storedValue;  // Const or Reg

  // The branch: always taken, or on the flags of x - y (compare, subtract) or x + y (add).
  bool conditional = false;
  uint8_t cc = 0;  // the condition (capstone's arm_cc)
  bool add = false;
  Value x, y;

  // A loop whose block calls a leaf (bl to straight code ending in bx lr) and whose pass goes
  // on after the call to the branch back: the callee's code and the code after the call, each
  // [first, end). `instructions` counts the whole pass, `leadInstructions` the first block.
  // Registers the pass writes with the same value each time (`sets`) are allowed in such a
  // loop of device stores, and put as a pass leaves them when passes are made at once.
  bool calls = false;
  uint32_t leadInstructions = 0;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::vector<std::pair<uint8_t, Value>> sets;

  static constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
  // Passes from now until the loop leaves, the leaving pass included (kForever: never), with x
  // and y as they are in this pass (the one that is the counter moves by `step` a pass).
  uint64_t passesUntilExit(uint32_t x1, uint32_t y) const;

  // Flags of x - y (add: x + y), NZCV in bits 3..0, and whether condition `cc` holds on them.
  static uint32_t flags(bool add, uint32_t x, uint32_t y);
  static bool holds(uint8_t cc, uint32_t nzcv);
};

// Code that does not change under the analysis (flash): `length` bytes at an address, or
// null where there are none.
using CodeAt = std::function<const uint8_t*(uint32_t addr, uint32_t length)>;

// The loop the block at [addr, addr + size) with these bytes is, if it is one. With `codeAt`,
// a block ending in a call is followed through the callee and back (IdleLoop::calls), and
// literal-pool loads are the constants they load.
std::optional<IdleLoop> analyseLoop(const uint8_t* code, uint32_t addr, uint32_t size,
                                    const CodeAt& codeAt = nullptr);

}  // namespace sim::cpu
