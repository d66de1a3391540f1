#include "sim/cpu/idle_loops.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace sim::cpu {

namespace {

constexpr uint32_t kSignBit = 0x80000000u;

// The symbolic value of a register or memory word during one pass, from its start.
struct Sym {
  enum Kind : uint8_t { Unknown, Const, Reg, Word, Load } kind = Unknown;
  uint8_t id = 0;  // Reg: the register at the pass's start; Load: index of the load
  uint32_t offset = 0;
  bool operator==(const Sym&) const = default;
};

// Registers by our number (0..15) from capstone's.
int regIndex(int capReg) {
  if (capReg >= ARM_REG_R0 && capReg <= ARM_REG_R12) return capReg - ARM_REG_R0;
  if (capReg == ARM_REG_SP) return 13;
  if (capReg == ARM_REG_LR) return 14;
  if (capReg == ARM_REG_PC) return 15;
  return -1;
}

struct Decoder {
  csh handle = 0;
  bool ok = false;
  Decoder() {
    ok = cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) == CS_ERR_OK &&
         cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  }
  ~Decoder() {
    if (handle) cs_close(&handle);
  }
};

class Analysis {
 public:
  Analysis(uint32_t start, const CodeAt* codeAt) : start_(start), codeAt_(codeAt) {
    for (int i = 0; i < 16; ++i) regs_[size_t(i)] = {Sym::Reg, uint8_t(i), 0};
  }

  // One instruction; false when the loop cannot be proved.
  bool step(const cs_insn& insn, bool last);
  // A bl to a leaf, returning to `ret` (the leaf cannot write lr: its bx lr returns there).
  void call(uint32_t ret) {
    regs_[14] = {Sym::Const, 0, ret | 1};
    written_[14] = true;
  }
  std::optional<IdleLoop> finish(uint32_t size, uint32_t instructions, bool calls);

 private:
  // An immediate or unshifted register operand's value.
  bool operand(const cs_arm& arm, int i, Sym& v);
  // The instructions a loop may have, each on the symbolic state.
  bool move(const cs_arm& arm);
  bool addOrSubtract(const cs_arm& arm, bool add);
  bool compare(const cs_arm& arm, bool add);
  bool load(const cs_arm& arm, uint8_t size);
  bool store(const cs_arm& arm, uint8_t size);
  bool branch(const cs_arm& arm, bool last);
  // Any flag write: only a full compare, subtract or add counts for the branch.
  void setFlags(bool full, bool add, Sym x, Sym y) { flags_ = {true, full, add, x, y}; }
  // After the last instruction: what moves by one each pass, and what the branch decides on
  // (counterLoad: the counter's index among the loads, -1 when it is a register).
  bool findCounter(IdleLoop& loop, int& counterLoad) const;
  bool findCondition(IdleLoop& loop, int counterLoad) const;

  Sym read(int r) {
    if (r == 15) return {Sym::Const, 0, pc_};
    if (!written_[size_t(r)]) liveIn_[size_t(r)] = true;
    return regs_[size_t(r)];
  }
  bool write(int r, Sym v) {
    if (r < 0 || r >= 13) return false;  // sp, lr, pc stay as they are
    regs_[size_t(r)] = v;
    written_[size_t(r)] = true;
    return true;
  }
  static Sym plus(Sym v, uint32_t k) {
    if (v.kind == Sym::Unknown) return v;
    v.offset += k;
    return v;
  }
  bool address(const cs_arm_op& op, uint8_t size, IdleLoop::Address& a);
  bool sameAddress(const IdleLoop::Address& a, const IdleLoop::Address& b) const {
    return a.constant == b.constant && a.reg == b.reg && a.offset == b.offset && a.size == b.size;
  }
  // A value at the pass's start, as the loop's description has it.
  bool value(Sym s, IdleLoop::Value& v) const;

  uint32_t start_;
  const CodeAt* codeAt_;
  uint32_t pc_ = 0;  // what reading PC gives for the instruction being stepped
  std::array<Sym, 16> regs_;
  std::array<bool, 16> written_{}, liveIn_{};
  std::vector<IdleLoop::Address> loads_;  // every address loaded from, by Sym::Load index
  std::optional<IdleLoop::Address> stored_;
  Sym storedValue_;
  bool storedBeforeLoad_ = false;  // the stored word is written before any load of it
  struct Flags {
    bool set = false, full = false, add = false;
    Sym x, y;
  } flags_;
  bool branched_ = false;
  uint8_t cc_ = ARM_CC_AL;
};

bool Analysis::address(const cs_arm_op& op, uint8_t size, IdleLoop::Address& a) {
  if (op.type != ARM_OP_MEM || op.mem.index != ARM_REG_INVALID || op.subtracted) return false;
  int base = regIndex(op.mem.base);
  if (base < 0) return false;
  Sym b = read(base);
  if (b.kind == Sym::Const) {
    a = {true, 0, (base == 15 ? (b.offset & ~3u) : b.offset) + uint32_t(op.mem.disp), size};
  } else if (b.kind == Sym::Reg) {
    a = {false, b.id, b.offset + uint32_t(op.mem.disp), size};
  } else {
    return false;
  }
  return true;
}

namespace {
bool isReg(const cs_arm& arm, int i) {
  return i < arm.op_count && arm.operands[i].type == ARM_OP_REG;
}
bool isImm(const cs_arm& arm, int i) {
  return i < arm.op_count && arm.operands[i].type == ARM_OP_IMM;
}
bool noShift(const cs_arm& arm, int i) {
  return arm.operands[i].shift.type == ARM_SFT_INVALID || arm.operands[i].shift.value == 0;
}
}  // namespace

// bx lr.
bool returns(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  return insn.id == ARM_INS_BX && arm.op_count == 1 && isReg(arm, 0) &&
         arm.operands[0].reg == ARM_REG_LR;
}

bool Analysis::step(const cs_insn& insn, bool last) {
  const cs_arm& arm = insn.detail->arm;
  pc_ = uint32_t(insn.address) + 4;
  if (branched_) return false;
  if (arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID && insn.id != ARM_INS_B) return false;
  switch (insn.id) {
    case ARM_INS_NOP:
      return true;
    case ARM_INS_MOV:
      return move(arm);
    case ARM_INS_ADD:
    case ARM_INS_SUB:
      return addOrSubtract(arm, insn.id == ARM_INS_ADD);
    case ARM_INS_CMP:
    case ARM_INS_CMN:
      return compare(arm, insn.id == ARM_INS_CMN);
    case ARM_INS_LDR:
    case ARM_INS_LDRH:
    case ARM_INS_LDRB:
      return load(arm, insn.id == ARM_INS_LDR ? 4 : insn.id == ARM_INS_LDRH ? 2 : 1);
    case ARM_INS_STR:
    case ARM_INS_STRH:
    case ARM_INS_STRB:
      return store(arm, insn.id == ARM_INS_STR ? 4 : insn.id == ARM_INS_STRH ? 2 : 1);
    case ARM_INS_B:
      return branch(arm, last);
    default:
      return false;
  }
}

bool Analysis::operand(const cs_arm& arm, int i, Sym& v) {
  const cs_arm_op* op = arm.operands;
  if (isImm(arm, i))
    v = {Sym::Const, 0, uint32_t(op[i].imm)};
  else if (isReg(arm, i) && noShift(arm, i) && regIndex(op[i].reg) >= 0)
    v = read(regIndex(op[i].reg));
  else
    return false;
  return true;
}

bool Analysis::move(const cs_arm& arm) {
  const cs_arm_op* op = arm.operands;
  Sym v;
  if (arm.op_count != 2 || !isReg(arm, 0) || !operand(arm, 1, v)) return false;
  if (arm.update_flags) setFlags(false, false, v, {});
  return write(regIndex(op[0].reg), v);
}

bool Analysis::addOrSubtract(const cs_arm& arm, bool add) {
  // add/sub rd, rn, #imm (or rd, #imm)
  const cs_arm_op* op = arm.operands;
  if (!isReg(arm, 0)) return false;
  int rd = regIndex(op[0].reg), rn = rd, k = 1;
  if (arm.op_count == 3) {
    if (!isReg(arm, 1)) return false;
    rn = regIndex(op[1].reg);
    k = 2;
  } else if (arm.op_count != 2) {
    return false;
  }
  if (rn < 0 || !isImm(arm, k)) return false;
  Sym n = read(rn);
  uint32_t imm = uint32_t(op[k].imm);
  if (arm.update_flags) setFlags(true, add, n, {Sym::Const, 0, imm});
  return write(rd, plus(n, add ? imm : 0u - imm));
}

bool Analysis::compare(const cs_arm& arm, bool add) {
  const cs_arm_op* op = arm.operands;
  if (arm.op_count != 2 || !isReg(arm, 0) || regIndex(op[0].reg) < 0) return false;
  Sym x = read(regIndex(op[0].reg)), y;
  if (!operand(arm, 1, y)) return false;
  setFlags(true, add, x, y);
  return true;
}

bool Analysis::load(const cs_arm& arm, uint8_t size) {
  const cs_arm_op* op = arm.operands;
  if (arm.op_count != 2 || arm.writeback || !isReg(arm, 0)) return false;
  IdleLoop::Address a;
  if (!address(op[1], size, a)) return false;
  // A literal pool's word: code, which nothing rewrites under the analysis.
  if (codeAt_ && op[1].mem.base == ARM_REG_PC) {
    const uint8_t* p = (*codeAt_)(a.offset, size);
    if (!p) return false;
    uint32_t k = 0;
    std::memcpy(&k, p, size);
    return write(regIndex(op[0].reg), {Sym::Const, 0, k});
  }
  Sym v;
  if (stored_ && sameAddress(*stored_, a)) {
    v = storedValue_;
  } else {
    auto at = std::find_if(loads_.begin(), loads_.end(),
                           [&](const IdleLoop::Address& l) { return sameAddress(l, a); });
    if (at == loads_.end()) at = loads_.insert(loads_.end(), a);
    v = {Sym::Load, uint8_t(at - loads_.begin()), 0};
  }
  return write(regIndex(op[0].reg), v);
}

bool Analysis::store(const cs_arm& arm, uint8_t size) {
  const cs_arm_op* op = arm.operands;
  if (arm.op_count != 2 || arm.writeback || !isReg(arm, 0) || regIndex(op[0].reg) < 0) return false;
  IdleLoop::Address a;
  Sym v = read(regIndex(op[0].reg));
  if (!address(op[1], size, a)) return false;
  if (stored_ && !sameAddress(*stored_, a)) return false;  // one word at most
  if (!stored_) {
    storedBeforeLoad_ = std::none_of(loads_.begin(), loads_.end(),
                                     [&](const auto& l) { return sameAddress(l, a); });
  }
  stored_ = a;
  storedValue_ = v;
  return true;
}

bool Analysis::branch(const cs_arm& arm, bool last) {
  const cs_arm_op* op = arm.operands;
  if (!last || arm.op_count != 1 || !isImm(arm, 0) || uint32_t(op[0].imm) != start_) return false;
  branched_ = true;
  cc_ = uint8_t(arm.cc == ARM_CC_INVALID ? ARM_CC_AL : arm.cc);
  return true;
}

bool Analysis::value(Sym s, IdleLoop::Value& v) const {
  switch (s.kind) {
    case Sym::Const:
      v = {IdleLoop::Value::Const, 0, 0, s.offset};
      return true;
    case Sym::Reg:
      v = {IdleLoop::Value::Reg, s.id, 0, s.offset};
      return true;
    case Sym::Load:
      v = {IdleLoop::Value::Load, 0, s.id, s.offset};
      return true;
    default:
      return false;
  }
}

std::optional<IdleLoop> Analysis::finish(uint32_t size, uint32_t instructions, bool calls) {
  if (!branched_) return std::nullopt;
  IdleLoop loop;
  loop.addr = start_;
  loop.size = size;
  loop.instructions = instructions;
  int counterLoad = -1;
  if (!findCounter(loop, counterLoad)) return std::nullopt;
  // Addresses stay put: their base registers are never written.
  auto fixed = [&](const IdleLoop::Address& a) { return a.constant || !written_[a.reg]; };
  if (!std::all_of(loads_.begin(), loads_.end(), fixed) || (stored_ && !fixed(*stored_)))
    return std::nullopt;
  for (size_t i = 0; i < loads_.size(); ++i)
    if (int(i) != counterLoad) loop.loads.push_back(loads_[i]);
  if (cc_ != ARM_CC_AL && !findCondition(loop, counterLoad)) return std::nullopt;
  // A loop with nothing that moves and no way out: a branch to itself, or a wait on values
  // no pass changes, is still an IdleLoop (it leaves at the first pass or never).
  auto fixedSym = [&](const Sym& v) {
    return v.kind == Sym::Const || (v.kind == Sym::Reg && !written_[v.id]);
  };
  if (stored_ && storedBeforeLoad_ && loop.counter == IdleLoop::Counter::Reg) {
    // Other registers: none, or (through a call) each written with the same value each pass.
    bool onlyCounter = true;
    for (int r = 0; r < 15; ++r) {
      if (!written_[size_t(r)] || r == loop.counterReg) continue;
      IdleLoop::Value v;
      if (calls && fixedSym(regs_[size_t(r)]) && value(regs_[size_t(r)], v))
        loop.sets.push_back({uint8_t(r), v});
      else
        onlyCounter = false;
    }
    loop.fixedStore =
        onlyCounter && fixedSym(storedValue_) && value(storedValue_, loop.storedValue);
  }
  // A call's loop is only ever made store by store at once (its pass spans blocks), from
  // registers and constants alone.
  if (calls && (!loop.fixedStore || !loop.loads.empty())) return std::nullopt;
  loop.calls = calls;
  return loop;
}

bool Analysis::findCounter(IdleLoop& loop, int& counterLoad) const {
  // The counter: a register read before it is written and moved by one; or the stored word,
  // loaded before it is stored and moved by one.
  for (int r = 0; r < 13; ++r) {
    if (!written_[size_t(r)] || !liveIn_[size_t(r)]) continue;  // untouched, or dead on entry
    Sym v = regs_[size_t(r)];
    if (loop.counter != IdleLoop::Counter::None || v.kind != Sym::Reg || v.id != r ||
        (v.offset != 1 && v.offset != ~0u))
      return false;
    loop.counter = IdleLoop::Counter::Reg;
    loop.counterReg = uint8_t(r);
    loop.step = v.offset == 1 ? 1 : -1;
  }
  if (stored_) {
    loop.stores = true;
    loop.stored = *stored_;
    if (!storedBeforeLoad_) {
      // Loaded, then stored: the stored value must be that load moved by one.
      if (loop.counter != IdleLoop::Counter::None || storedValue_.kind != Sym::Load ||
          !(loads_[storedValue_.id].offset == stored_->offset &&
            loads_[storedValue_.id].reg == stored_->reg &&
            loads_[storedValue_.id].constant == stored_->constant &&
            loads_[storedValue_.id].size == 4) ||
          (storedValue_.offset != 1 && storedValue_.offset != ~0u))
        return false;
      loop.counter = IdleLoop::Counter::Memory;
      loop.counterWord = *stored_;
      loop.step = storedValue_.offset == 1 ? 1 : -1;
      counterLoad = storedValue_.id;
    }
  }
  return true;
}

bool Analysis::findCondition(IdleLoop& loop, int counterLoad) const {
  if (!flags_.set || !flags_.full) return false;
  loop.conditional = true;
  loop.cc = cc_;
  loop.add = flags_.add;
  if (!value(flags_.x, loop.x) || !value(flags_.y, loop.y)) return false;
  // A load is named by its index among the loads the loop keeps, the counter's left out.
  for (IdleLoop::Value* v : {&loop.x, &loop.y}) {
    if (v->kind != IdleLoop::Value::Load) continue;
    if (int(v->load) == counterLoad)
      v->kind = IdleLoop::Value::Counter;
    else if (counterLoad >= 0 && v->load > counterLoad)
      --v->load;
  }
  // A register counter at the pass's start is the counter too.
  for (IdleLoop::Value* v : {&loop.x, &loop.y})
    if (v->kind == IdleLoop::Value::Reg && loop.counter == IdleLoop::Counter::Reg &&
        v->reg == loop.counterReg)
      v->kind = IdleLoop::Value::Counter;
  // The compared operands: the counter and a fixed value, or two fixed values.
  auto fixedValue = [&](const IdleLoop::Value& v) {
    return v.kind == IdleLoop::Value::Const || v.kind == IdleLoop::Value::Load ||
           (v.kind == IdleLoop::Value::Reg && !written_[v.reg]);
  };
  bool xCounter = loop.x.kind == IdleLoop::Value::Counter;
  return xCounter ? fixedValue(loop.y)
                  : fixedValue(loop.x) &&
                        (fixedValue(loop.y) || loop.y.kind == IdleLoop::Value::Counter);
}

}  // namespace

uint32_t IdleLoop::flags(bool add, uint32_t x, uint32_t y) {
  uint32_t r = add ? x + y : x - y;
  bool n = r & kSignBit, z = r == 0;
  bool c = add ? r < x : x >= y;
  bool v = add ? ((~(x ^ y) & (x ^ r)) & kSignBit) != 0 : (((x ^ y) & (x ^ r)) & kSignBit) != 0;
  return uint32_t(n) << 3 | uint32_t(z) << 2 | uint32_t(c) << 1 | uint32_t(v);
}

bool IdleLoop::holds(uint8_t cc, uint32_t f) {
  bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
  switch (cc) {
    case ARM_CC_EQ:
      return z;
    case ARM_CC_NE:
      return !z;
    case ARM_CC_HS:
      return c;
    case ARM_CC_LO:
      return !c;
    case ARM_CC_MI:
      return n;
    case ARM_CC_PL:
      return !n;
    case ARM_CC_VS:
      return v;
    case ARM_CC_VC:
      return !v;
    case ARM_CC_HI:
      return c && !z;
    case ARM_CC_LS:
      return !c || z;
    case ARM_CC_GE:
      return n == v;
    case ARM_CC_LT:
      return n != v;
    case ARM_CC_GT:
      return !z && n == v;
    case ARM_CC_LE:
      return z || n != v;
    default:
      return true;
  }
}

uint64_t IdleLoop::passesUntilExit(uint32_t x1, uint32_t y1) const {
  if (!conditional) return kForever;
  const bool xMoves = x.kind == Value::Counter, yMoves = y.kind == Value::Counter;
  auto stays = [&](uint32_t v) { return holds(cc, flags(add, xMoves ? v : x1, yMoves ? v : y1)); };
  if (!xMoves && !yMoves) return stays(x1) ? kForever : 1;
  // Where the flags can change as the moving operand does: around the result's zero and sign
  // points and the operand's own wrap and sign points. Between two of them the condition is
  // the same throughout (more points than needed only make shorter stretches).
  const uint32_t other = xMoves ? y1 : x1;
  const uint32_t zero = add ? 0u - other : other;
  const uint32_t points[] = {
      zero - 1, zero, zero + 1,   zero + 0x7FFFFFFF, zero + kSignBit, zero + kSignBit + 1,
      0,        1,    0x7FFFFFFF, kSignBit,          0xFFFFFFFF};
  uint64_t passes = 1, moved = 0;
  uint32_t v = xMoves ? x1 : y1;
  for (;;) {
    if (!stays(v)) return passes;
    uint64_t run = ~0ull;  // passes still in this stretch, from v on
    for (uint32_t p : points) {
      // Moving up, the stretch ends before the next point above; moving down, at the point
      // at or below.
      uint64_t d = step > 0 ? uint64_t(uint32_t(p - v)) : uint64_t(uint32_t(v - p)) + 1;
      if (d != 0) run = std::min(run, d);
    }
    moved += run;
    if (moved > (uint64_t(1) << 32)) return kForever;  // every value seen, the condition held
    passes += run;
    v += step > 0 ? uint32_t(run) : 0u - uint32_t(run);
  }
}

namespace {

// Instructions decoded from `code`, freed with it.
struct Decoded {
  cs_insn* insns = nullptr;
  size_t n = 0;
  Decoded(csh handle, const uint8_t* code, uint32_t size, uint32_t addr) {
    n = code ? cs_disasm(handle, code, size, addr, 0, &insns) : 0;
  }
  ~Decoded() {
    if (insns) cs_free(insns, n);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
};

// The most a callee or the code after the call may take: a short leaf, a compare and branch.
constexpr uint32_t kFollowBytes = 32;

// From `addr` on, as much of flash as there is up to kFollowBytes.
Decoded follow(csh handle, const CodeAt& codeAt, uint32_t addr) {
  for (uint32_t bytes = kFollowBytes; bytes >= 4; bytes /= 2)
    if (const uint8_t* p = codeAt(addr, bytes)) return Decoded(handle, p, bytes, addr);
  return Decoded(handle, nullptr, 0, addr);
}

}  // namespace

std::optional<IdleLoop> analyseLoop(const uint8_t* code, uint32_t addr, uint32_t size,
                                    const CodeAt& codeAt) {
  static Decoder decoder;
  if (!decoder.ok) return std::nullopt;
  Decoded block(decoder.handle, code, size, addr);
  const size_t n = block.n;
  uint32_t decoded = 0;
  for (size_t i = 0; i < n; ++i) decoded += block.insns[i].size;
  if (n == 0 || decoded != size) return std::nullopt;
  Analysis a(addr, codeAt ? &codeAt : nullptr);
  const cs_insn& end = block.insns[n - 1];
  const cs_arm& endArm = end.detail->arm;
  bool calls = codeAt && end.id == ARM_INS_BL && endArm.op_count == 1 &&
               endArm.operands[0].type == ARM_OP_IMM;
  for (size_t i = 0; i + (calls ? 1 : 0) < n; ++i)
    if (!a.step(block.insns[i], i + 1 == n)) return std::nullopt;
  uint32_t instructions = uint32_t(n);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  if (calls) {
    // Through the leaf to its bx lr, then from the return to the branch back.
    const uint32_t ret = addr + size;
    a.call(ret);
    const uint32_t callee = uint32_t(endArm.operands[0].imm);
    Decoded leaf = follow(decoder.handle, codeAt, callee);
    size_t i = 0;
    for (; i < leaf.n && !returns(leaf.insns[i]); ++i)
      if (!a.step(leaf.insns[i], false)) return std::nullopt;
    if (i == leaf.n) return std::nullopt;
    spans.push_back({callee, uint32_t(leaf.insns[i].address) + leaf.insns[i].size});
    instructions += uint32_t(i + 1);
    Decoded after = follow(decoder.handle, codeAt, ret);
    size_t j = 0;
    for (; j < after.n && after.insns[j].id != ARM_INS_B; ++j)
      if (!a.step(after.insns[j], false)) return std::nullopt;
    if (j == after.n || !a.step(after.insns[j], true)) return std::nullopt;
    spans.push_back({ret, uint32_t(after.insns[j].address) + after.insns[j].size});
    instructions += uint32_t(j + 1);
  }
  std::optional<IdleLoop> loop = a.finish(size, instructions, calls);
  if (!loop) return loop;
  loop->leadInstructions = uint32_t(n);
  loop->spans = std::move(spans);
  return loop;
}

}  // namespace sim::cpu
