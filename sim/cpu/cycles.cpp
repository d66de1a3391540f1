#include "sim/cpu/cycles.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sim::cpu {

CycleAccount::CycleAccount(Board& board, Engine& engine, Due& due)
    : board_(board), engine_(engine), due_(due) {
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

void CycleAccount::fill(BlockCount& b, uint32_t addr, uint32_t size) {
  b = {addr, size, instructionsIn(addr, size), -1};
  // Only code that nothing rewrites: flash.
  if (!kFlashArea.holds(addr, size)) {
    codeOutsideFlash_ = true;
    return;
  }
  auto [at, fresh] = analysed_.try_emplace(uint64_t(addr) << 32 | size, -1);
  if (fresh) {
    const CodeAt flash = [this](uint32_t at, uint32_t length) -> const uint8_t* {
      return kFlashArea.holds(at, length) ? engine_.span(at, length) : nullptr;
    };
    if (std::optional<IdleLoop> loop = analyseLoop(engine_.span(addr, size), addr, size, flash)) {
      at->second = int32_t(loops_.size());
      loops_.push_back(*loop);
    }
  }
  b.loop = at->second;
  if (b.loop >= 0) b.size |= kLoop;
}

void CycleAccount::unusual(uint32_t addr, uint32_t size) {
  BlockCount& b = slot(addr);
  if (b.addr != addr || (b.size & ~kFlags) != size) fill(b, addr, size);
  last_ = &b;
  if (resuming_) [[unlikely]] {
    // The rest of a block the interpreter began: counted already, looked at already.
    resuming_ = false;
    uint32_t credit = std::min(owed_, b.count);
    owed_ = 0;
    instructions_ += credit;
    counted_ += b.count - credit;
    return;
  }
  counted_ += b.count;
  look(b);
}

void CycleAccount::look(const BlockCount& b) {
  if (counted_ >= budget_ || poked())
    due_.due(b.count);
  else if (b.loop >= 0 && advancing_)
    advance(loops_[size_t(b.loop)]);
  else if (b.size & kDevice)
    due_.interpret(b.count);
}

void CycleAccount::resumeInside(uint32_t ran, uint32_t pc) {
  slot(pc).addr = 1;  // its hook goes the long way
  uint32_t notRun = last_->count - ran;
  // What a device access put on the clock already stays there: the library's block counts
  // it again, and that part goes onto the count alone (owed).
  uint32_t fromCounted = uint32_t(std::min<uint64_t>(counted_, notRun));
  counted_ -= fromCounted;
  instructions_ -= notRun - fromCounted;
  owed_ = notRun - fromCounted;
  resuming_ = true;
  last_ = nullptr;
}

void CycleAccount::advance(const IdleLoop& loop) {
  if (engine_.debugCovers(loop.addr, loop.addr + loop.size)) return;
  auto where = [&](const IdleLoop::Address& a) {
    return a.constant ? a.offset : engine_.reg(Reg(a.reg)) + a.offset;
  };
  // Through a call: blocks a recorder counts one by one, a breakpoint in the callee.
  if (loop.calls && observer_) return;
  for (auto [lo, hi] : loop.spans)
    if (engine_.debugCovers(lo, hi)) return;
  auto overlap = [](uint32_t a, uint32_t an, uint32_t b, uint32_t bn) {
    return a < b + bn && b < a + an;
  };
  // Memory only, no device: the one stored word in RAM, every load elsewhere than it.
  uint8_t* stored = nullptr;
  uint32_t storedAt = 0;
  if (loop.stores) {
    storedAt = where(loop.stored);
    if (engine_.debugCovers(storedAt, storedAt + loop.stored.size)) return;
    if (loop.fixedStore && loop.loads.empty() && !areaHolding(storedAt, loop.stored.size))
      return limit_ ? void() : repeatStores(loop, storedAt);
    if (loop.calls) return;  // only ever made as device stores
    const MemoryArea* a = areaHolding(storedAt, 4);
    if (!a || !a->store || loop.stored.size != 4) return;
    stored = engine_.span(storedAt, 4);
  }
  uint32_t loaded[8];
  if (loop.loads.size() > std::size(loaded)) return;
  for (size_t i = 0; i < loop.loads.size(); ++i) {
    const IdleLoop::Address& l = loop.loads[i];
    uint32_t at = where(l);
    const uint8_t* p = areaHolding(at, l.size) ? engine_.span(at, l.size) : nullptr;
    if (!p || (stored && overlap(at, l.size, storedAt, 4)) || engine_.debugCovers(at, at + l.size))
      return;
    uint32_t v = 0;
    std::memcpy(&v, p, l.size);
    loaded[i] = v;
  }
  uint32_t counter = 0;
  if (loop.counter == IdleLoop::Counter::Reg)
    counter = engine_.reg(Reg(loop.counterReg));
  else if (loop.counter == IdleLoop::Counter::Memory)
    std::memcpy(&counter, stored, 4);
  auto value = [&](const IdleLoop::Value& v) -> uint32_t {
    switch (v.kind) {
      case IdleLoop::Value::Reg:
        return engine_.reg(Reg(v.reg)) + v.offset;
      case IdleLoop::Value::Counter:
        return counter + v.offset;
      case IdleLoop::Value::Load:
        return loaded[v.load] + v.offset;
      default:
        return v.offset;
    }
  };
  uint64_t passes = loop.passesUntilExit(value(loop.x), value(loop.y));
  constexpr uint64_t kNoBudget = std::numeric_limits<uint64_t>::max();
  uint64_t withinBudget =
      budget_ == kNoBudget ? IdleLoop::kForever : (budget_ - 1 - counted_) / loop.instructions;
  if (passes == IdleLoop::kForever && loop.counter == IdleLoop::Counter::None &&
      board_.nothingBeforeTimeLimit()) {
    due_.stuck(loop.addr, loop.instructions);
    return;
  }
  uint64_t skip = std::min(passes - 1, withinBudget);
  if (limit_)
    skip = std::min(skip, (limit_ - std::min(limit_, instructions())) / loop.instructions);
  if (skip == 0 || skip == IdleLoop::kForever - 1) return;
  uint32_t moved = counter + uint32_t(skip) * uint32_t(loop.step);
  if (loop.counter == IdleLoop::Counter::Reg)
    engine_.setReg(Reg(loop.counterReg), moved);
  else if (loop.counter == IdleLoop::Counter::Memory)
    std::memcpy(stored, &moved, 4);
  counted_ += skip * loop.instructions;
  advanced_ += skip * loop.instructions;
  if (observer_) observer_->repeated(skip);
}

uint64_t CycleAccount::instructionsBefore(uint32_t pc) const {
  uint64_t n = instructions();
  if (!last_ || pc < last_->addr || pc >= last_->addr + (last_->size & ~kFlags)) return n;
  return n - (last_->count - instructionsIn(last_->addr, pc - last_->addr));
}

uint32_t CycleAccount::valueAt(const IdleLoop::Value& v, uint32_t counter) const {
  switch (v.kind) {
    case IdleLoop::Value::Reg:
      return engine_.reg(Reg(v.reg)) + v.offset;
    case IdleLoop::Value::Counter:
      return counter + v.offset;
    default:
      return v.offset;
  }
}

uint32_t CycleAccount::storedValue(const IdleLoop& loop, uint32_t counter) const {
  const uint8_t size = loop.stored.size;
  return valueAt(loop.storedValue, counter) & (size == 4 ? ~0u : (1u << 8 * size) - 1);
}

// Called at the loop's first block with its instructions counted: the block comes off the
// count while the board makes the passes, and is entered again after them.
uint64_t CycleAccount::storeAtOnce(const IdleLoop& loop, uint32_t at, uint32_t value,
                                   uint64_t passes) {
  unrun(loop.leadInstructions);
  sync();
  uint64_t done = due_.repeatStores(at, loop.stored.size, value, passes, loop.instructions,
                                    loop.leadInstructions);
  instructions_ += done * loop.instructions;
  rerun(loop.leadInstructions);
  return done;
}

void CycleAccount::standAfterPasses(const IdleLoop& loop, uint32_t counter) {
  for (const auto& [r, v] : loop.sets) engine_.setReg(Reg(r), valueAt(v, counter));
  uint32_t last = counter - uint32_t(loop.step);
  if (loop.conditional)
    engine_.setFlags(IdleLoop::flags(loop.add, valueAt(loop.x, last), valueAt(loop.y, last)));
}

// A device store each pass: the passes but the one that leaves are made here, store by store
// on the bus, each at the board time running it would give, and the budget is looked at at
// each pass's start as the block hook would. The block then runs as the pass that follows.
// A pass through a call spans blocks: only the passes made at once are made, the rest run,
// and the core stands as the last one made left it, whatever runs next.
void CycleAccount::repeatStores(const IdleLoop& loop, uint32_t at) {
  const Reg counterReg = Reg(loop.counterReg);
  const uint32_t start = engine_.reg(counterReg);
  uint64_t passes = loop.passesUntilExit(valueAt(loop.x, start), valueAt(loop.y, start));
  if (passes == IdleLoop::kForever) return;
  const uint8_t size = loop.stored.size;
  const uint32_t stored = storedValue(loop, start);
  using Repeat = Due::Repeat;
  // All but the passes nearest the next event at once, where the device takes them so; the
  // rest store by store.
  uint64_t done = storeAtOnce(loop, at, stored, passes - 1);
  bool due = false, stops = false;
  while (!loop.calls && done + 1 < passes) {
    Repeat r = due_.repeatStore(at, size, stored);
    if (r == Repeat::NotMade) break;
    ++done;
    if (r == Repeat::MadeAndStops) {  // the pass ends, the block does not run
      stops = true;
      break;
    }
    counted_ += loop.instructions;  // the next pass's block
    if (counted_ >= budget_ || poked()) {
      due = true;
      break;
    }
  }
  if (!done) return;
  uint32_t counter = start + uint32_t(done) * uint32_t(loop.step);
  engine_.setReg(counterReg, counter);
  repeated_ += done;
  if (observer_) observer_->repeated(done);
  // The block runs next: it sets the flags itself, unless the pass goes on past it.
  if (!due && !stops && !loop.calls) return;
  // The core stands as the last pass made left it, its flags too.
  standAfterPasses(loop, counter);
  if (due) due_.due(loop.instructions);
}

void CycleAccount::stoppedAt(uint32_t pc) {
  if (!last_ || pc < last_->addr || pc >= last_->addr + (last_->size & ~kFlags)) return;
  uint32_t notRun = last_->count - instructionsIn(last_->addr, pc - last_->addr);
  // A device access in the block put its count on the clock already: the instructions come
  // off the count all the same (the clock stays where the access left it).
  uint64_t fromCounted = std::min<uint64_t>(counted_, notRun);
  counted_ -= fromCounted;
  instructions_ -= notRun - fromCounted;
  last_ = nullptr;
}

void CycleAccount::forgetBlocks() {
  blockCounts_.fill(BlockCount{});
  analysed_.clear();  // the loops found in the old code too
  loops_.clear();
  last_ = nullptr;
}

void CycleAccount::sync() {
  // Outside a run it is the run's end that is synced: where the core stopped.
  if (observer_ && !engine_.running()) observer_->stopped(engine_.reg(Reg::Pc) & ~1u);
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
  // Rounded up so that the event is due once the budget is reached: 25 femtoseconds at 10 a cycle
  // give 24 / 10 + 1 = 3 cycles, 20 give 2. An event already due gives 0, so the next block looks.
  if (next == EventQueue::kNever)
    budget_ = std::numeric_limits<uint64_t>::max();
  else
    budget_ = counted_ + (next <= now ? 0 : (next - now - 1) / board_.femtosPerCycle() + 1);
}

}  // namespace sim::cpu
