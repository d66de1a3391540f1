/*
 * Carries out exception entry and return by reading and writing the engine's registers and memory.
 * A stop or a core exception becomes a fault handed to the board, or a pended SVCall; at an
 * instruction boundary takeWaiting() takes the pending fault ahead of any interrupt, and enter()
 * builds the frame and points PC at the handler. For the way back, unstack() comes before
 * chainOrReturn(), which may stack again the registers just restored. The two directions agree
 * through the EXC_RETURN value in LR and the alignment bit in the stacked xPSR. pendingFault_ is a
 * single slot: 0 means none, and a later fault replaces an earlier one.
 */
#include "sim/cpu/exceptions.h"

#include <cstdio>

namespace sim::cpu {

namespace {

constexpr uint32_t kFpca = 1u << 2, kSpsel = 1u << 1;
constexpr uint32_t kStackAlignBit = 1u << 9;  // xPSR in the frame: a word of padding above it
constexpr uint32_t kThumbBit = 1u << 24;

// Registers of the basic frame, in stacking order (PC and xPSR follow).
constexpr Reg kFrameRegs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::Lr};

}  // namespace

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The six values enter() can build: bit 4 clear for an extended frame, bit 3 for a return to
// thread mode, bit 2 for a frame on PSP. Bit 2 without bit 3 is missing because handler mode never
// stacks on PSP.
bool ExceptionModel::legalExcReturn(uint32_t v) {
  switch (v) {
    case 0xFFFFFFF1:
    case 0xFFFFFFF9:
    case 0xFFFFFFFD:
    case 0xFFFFFFE1:
    case 0xFFFFFFE9:
    case 0xFFFFFFED:
      return true;
    default:
      return false;
  }
}

bool ExceptionModel::masked() const {
  return (engine_.reg(Reg::Primask) & 1) || (engine_.reg(Reg::Faultmask) & 1) ||
         !board_.scs().beatsBasepri(engine_.reg(Reg::Basepri));
}

uint32_t ExceptionModel::load32(uint32_t addr, const char* what) {
  uint32_t v;
  if (!engine_.read(addr, &v, 4))
    board_.stop(StopKind::HardFault,
                std::string("lockup: ") + what + " at unmapped address " + hex(addr));
  return v;
}

void ExceptionModel::store32(uint32_t addr, uint32_t value, const char* what) {
  // The area is checked before the write, so a stack running into memory the core may not store to
  // ends the run instead of changing it.
  const MemoryArea* a = areaHolding(addr, 4);
  if (!a || !a->store)
    board_.stop(StopKind::HardFault, std::string("lockup: ") + what + " at " + hex(addr));
  if (!engine_.write(addr, &value, 4))
    board_.stop(StopKind::HardFault,
                std::string("lockup: ") + what + " at unmapped address " + hex(addr));
}

void ExceptionModel::takeWaiting() {
  Scs& scs = board_.scs();
  if (int f = pendingFault_) {
    // Cleared before entry, so the same fault is not taken again at the next boundary.
    pendingFault_ = 0;
    if (scs.activeException() == exc::kHardFault)
      board_.stop(StopKind::HardFault, "lockup: a fault in HardFault_Handler");
    scs.enterFault(f);
    enter(f, false);
  } else if (interruptDue()) {
    // 0 from the controller means it had nothing to enter.
    if (int e = scs.enterNext()) enter(e, false);
  }
}

// The tests under Refused run from the most specific to the most general, and each counts on the
// board call before it having thrown: the write case, for one, can say flash only because unmapped
// addresses are already gone.
void ExceptionModel::raise(const Engine::Stop& stop, const std::string& by) {
  auto at = stop.access;
  switch (stop.kind) {
    case Engine::Stop::Undefined:
      board_.fault(exc::kUsageFault, "usage fault: undefined instruction at " + hex(stop.pc),
                   {FaultStatus::kUndefInstr});
    case Engine::Stop::Refused: {
      using A = Engine::Stop::Access;
      const FaultStatus fetch{FaultStatus::kIbusErr},
          data = FaultStatus::data(at.kind == A::Write, at.addr);
      // The default memory map's execute-never regions (peripherals, external devices, the
      // system space): a fetch there is a MemManage fault before any bus sees it.
      if (at.kind == A::Fetch &&
          ((at.addr >= 0x40000000 && at.addr < 0x60000000) || at.addr >= 0xA0000000))
        board_.fault(exc::kMemManage,
                     "memory management fault: instruction fetch from " + hex(at.addr) +
                         ", which is execute-never",
                     {FaultStatus::kIaccViol});
      if (at.kind == A::Fetch && at.unmapped)
        board_.busError("bus fault: instruction fetch at unmapped address " + hex(at.addr), fetch);
      if (at.unmapped)
        board_.busError("bus fault: " + std::to_string(8 * at.size) + "-bit " +
                            (at.kind == A::Write ? "write" : "read") + " at unmapped address " +
                            hex(at.addr) + (by.empty() ? "" : " by the instruction at " + by),
                        data);
      if (at.kind == A::Write)
        board_.busError(
            "bus fault: " + std::to_string(8 * at.size) + "-bit write to flash at " + hex(at.addr),
            data);
      // The core-coupled RAM is on the data bus only: a fetch there is a bus error.
      if (at.kind == A::Fetch)
        board_.busError("bus fault: instruction fetch from " + hex(at.addr) +
                            ", which the instruction bus does not reach",
                        fetch);
      // What is left is a read refused at a mapped address, reported with the library's own error
      // text.
      [[fallthrough]];
    }
    default:
      board_.fault(exc::kUsageFault, std::string("usage fault: ") + engine_.errorText(stop.error) +
                                         " at " + hex(stop.pc));
  }
}

void ExceptionModel::coreException(uint32_t n, uint32_t pc) {
  if (n == Engine::kExcpSvc) {
    // Taken at once, as nothing here raises the execution priority above it.
    pendingFault_ = exc::kSvCall;
  } else if (n == Engine::kExcpBkpt) {
    board_.fault(exc::kHardFault, "breakpoint at " + hex(pc) + " with no debugger attached");
  } else if (n == Engine::kExcpUndef) {
    board_.fault(exc::kUsageFault, "usage fault: undefined instruction at " + hex(pc),
                 {FaultStatus::kUndefInstr});
  } else {
    board_.fault(exc::kUsageFault,
                 "usage fault: core exception " + std::to_string(n) + " at " + hex(pc));
  }
}

void ExceptionModel::enter(int exception, bool tailChain) {
  ++entered_;
  uint32_t xpsr = engine_.reg(Reg::Xpsr), control = engine_.reg(Reg::Control);
  uint32_t sp = engine_.reg(Reg::Sp);
  // The low nine bits of xPSR hold the number of the active exception, 0 in thread mode.
  bool handlerMode = (xpsr & 0x1FF) != 0;
  bool process = !handlerMode && (control & kSpsel);  // the frame goes onto PSP
  bool fp = control & kFpca;
  // 0x20 is the basic frame's 8 words; 0x68 is 26 words: those 8, S0 to S15, FPSCR and a reserved
  // word, which stays zero.
  uint32_t frame = fp ? 0x68 : 0x20;
  bool realign = sp & 4;  // CCR.STKALIGN: frames start 8-byte aligned
  // With sp 0x20001004 and a basic frame, sp - 0x20 is 0x20000FE4, rounded down to 0x20000FE0. The
  // word skipped above the frame is what kStackAlignBit records for unstack().
  uint32_t base = (sp - frame) & ~7u;
  uint32_t words[26] = {};
  for (size_t i = 0; i < 6; ++i) words[i] = engine_.reg(kFrameRegs[i]);
  words[6] = engine_.reg(Reg::Pc);
  // The library leaves EPSR.T out of what it reads; the core always runs Thumb code.
  words[7] = xpsr | kThumbBit | (realign ? kStackAlignBit : 0);
  if (fp) {
    for (int i = 0; i < 16; ++i) words[8 + i] = engine_.reg(Reg(int(Reg::S0) + i));
    words[24] = engine_.reg(Reg::Fpscr);
  }
  for (uint32_t i = 0; i < frame / 4; ++i)
    store32(base + 4 * i, words[i], "exception entry stacking");
  uint32_t vector = load32(board_.scs().vtor() + 4 * uint32_t(exception), "vector read");
  if (!(vector & 1))
    board_.stop(StopKind::HardFault, "lockup: vector " + std::to_string(exception) + " (" +
                                         hex(vector) + ") is not a Thumb address");
  // Thread mode on PSP with the FPU active gives 0xFFFFFFE1 | 8 | 4 = 0xFFFFFFED; a nested
  // exception without it gives 0xFFFFFFF1.
  uint32_t excret = (fp ? 0xFFFFFFE1 : 0xFFFFFFF1) | (handlerMode ? 0 : 8) | (process ? 4 : 0);
  // Written before SPSEL is cleared, so the new value lands in the pointer the frame was pushed
  // on; afterwards Sp means MSP.
  engine_.setReg(Reg::Sp, base);
  // Still in thread mode: clearing SPSEL makes the library switch its banked pointers to MSP.
  engine_.setReg(Reg::Control, control & ~(kFpca | kSpsel));
  // Keeps the condition, Q and GE flags but drops the old exception number and the IT state, which
  // would otherwise make the handler's first instructions conditional.
  engine_.setReg(Reg::Xpsr, (xpsr & 0xF80F0000) | kThumbBit | uint32_t(exception));
  engine_.setReg(Reg::Lr, excret);
  engine_.setReg(Reg::Pc, vector | 1);
  board_.advanceCycles(tailChain ? Scs::kTailChainCycles : Scs::kEntryCycles);
}

void ExceptionModel::unstack(uint32_t excret) {
  Scs& scs = board_.scs();
  int active = scs.activeException();
  // The exception number in xPSR must also match the one the controller holds active, or the wrong
  // exception would be left.
  if (!legalExcReturn(excret) || active == 0 || int(engine_.reg(Reg::Xpsr) & 0x1FF) != active)
    board_.fault(exc::kUsageFault,
                 "usage fault: exception return with " + hex(excret) + " in exception " +
                     std::to_string(active),
                 {FaultStatus::kInvPc});
  bool process = excret & 4;
  bool fp = !(excret & 0x10);
  uint32_t frame = fp ? 0x68 : 0x20;
  // The handler itself runs on MSP, so a process frame has to be read through Psp by name.
  uint32_t sp = engine_.reg(process ? Reg::Psp : Reg::Sp);
  uint32_t words[26];
  for (uint32_t i = 0; i < frame / 4; ++i)
    words[i] = load32(sp + 4 * i, "exception return unstacking");
  // Left only once the whole frame is read, and before chainOrReturn() asks for the next
  // interrupt, which is then no longer judged against this exception.
  scs.leave();
  for (size_t i = 0; i < 6; ++i) engine_.setReg(kFrameRegs[i], words[i]);
  if (fp) {
    for (int i = 0; i < 16; ++i) engine_.setReg(Reg(int(Reg::S0) + i), words[8 + i]);
    engine_.setReg(Reg::Fpscr, words[24]);
  }
  // Undoes the entry's rounding: 0x20000FE0 + 0x20 + 4 is 0x20001004 again.
  uint32_t restored = sp + frame + (words[7] & kStackAlignBit ? 4 : 0);
  uint32_t control = (engine_.reg(Reg::Control) & ~kFpca) | (fp ? kFpca : 0);
  if (process) {
    // Back in thread mode first: setting SPSEL there makes the library switch to PSP.
    engine_.setReg(Reg::Xpsr, words[7] & ~kStackAlignBit);
    engine_.setReg(Reg::Control, control | kSpsel);
    engine_.setReg(Reg::Sp, restored);
  } else {
    // The reverse order of the other branch: the pointer is written while still in handler mode,
    // where Sp is MSP, and the xPSR that may end that mode comes last.
    engine_.setReg(Reg::Sp, restored);
    engine_.setReg(Reg::Control, control);
    engine_.setReg(Reg::Xpsr, words[7] & ~kStackAlignBit);
  }
  engine_.setReg(Reg::Pc, words[6] | 1);
}

// A tail-chained entry still stacks the full frame again from the restored registers; only the
// cycles charged are those of a tail chain.
void ExceptionModel::chainOrReturn() {
  if (interruptDue())
    enter(board_.scs().enterNext(), true);
  else
    board_.advanceCycles(Scs::kReturnCycles);
}

}  // namespace sim::cpu
