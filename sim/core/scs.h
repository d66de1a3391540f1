#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/memory.h"
#include "sim/core/probe.h"
#include "sim/core/register_file.h"
#include "sim/core/time.h"

namespace sim {

class Board;
class StateArchive;

// Exception numbers as the core and its vector table number them: the SCS model, the board and
// the emulated core all take them from here.
namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
              kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
constexpr int kFirstIrq = 16;  // exception number of interrupt 0
}  // namespace exc

// What a fault leaves in the configurable fault status register (CFSR), and the address
// MMFAR or BFAR then holds when its VALID bit is among the bits.
struct FaultStatus {
  static constexpr uint32_t kIaccViol = 1u << 0, kDaccViol = 1u << 1, kMmarValid = 1u << 7;
  static constexpr uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10,
                            kBfarValid = 1u << 15;
  static constexpr uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18,
                            kNoCp = 1u << 19, kUnaligned = 1u << 24, kDivByZero = 1u << 25;
  uint32_t cfsr = 0;
  uint32_t address = 0;
  // A data access nothing took: a load's is precise, with its address; a store's, through
  // the write buffer, is imprecise.
  static FaultStatus data(bool write, uint32_t addr) {
    return write ? FaultStatus{kImpreciseErr} : FaultStatus{kPreciseErr | kBfarValid, addr};
  }
};

// The core that runs the firmware's code when it is not the PC itself: an emulated CPU takes
// exceptions by stacking a frame at its next instruction boundary instead of a call.
class EmulatedCore {
 public:
  virtual ~EmulatedCore() = default;
  // An interrupt may now pre-empt what runs.
  virtual void interruptTakeable() = 0;
  // A synchronous fault the access being made raised (a device's bus error); does not return
  // into the device.
  [[noreturn]] virtual void fault(int exception) = 0;
};

// The core's system control space at 0xE000E000: NVIC, system control block, SysTick,
// CoreDebug, coprocessor access; and the data watchpoint unit's block at 0xE0001000 for its
// cycle counter. Also the exception engine: priorities, pre-emption, tail-chaining and the
// calls through the firmware's vector table.
class Scs : public BusTarget {
 public:
  static constexpr uint32_t kBase = 0xE000E000;
  static constexpr uint32_t kDwtBase = 0xE0001000;
  static constexpr int kPendSv = exc::kPendSv, kSysTick = exc::kSysTick;
  static constexpr int kIrqs = 82;  // device interrupts 0..81
  static constexpr int kFirstIrq = exc::kFirstIrq;
  using Handler = void (*)();

  explicit Scs(Board& board);

  uint32_t read(uint32_t offset, unsigned size) override { return regs_.read(offset, size); }
  void write(uint32_t offset, unsigned size, uint32_t value) override {
    regs_.write(offset, size, value);
  }
  std::optional<uint32_t> peek(uint32_t offset, unsigned size) override {
    return regs_.peek(offset, size);
  }
  // The data watchpoint unit's registers (CYCCNT), mapped by the board at kDwtBase.
  BusTarget& dwt() { return dwt_; }

  // CPU cycles since power-on, at whatever rates the clock ran.
  uint64_t cycles() const;
  // The board's CPU clock has just changed: cycles counted so far keep the old rate.
  void clockChanged();
  // CoreDebug's DHCSR.C_DEBUGEN: set while a debugger is attached.
  void setDebuggerAttached(bool attached) { debugger_ = attached; }
  bool debuggerAttached() const { return debugger_; }

  // The firmware's vector table, as it lies at the start of flash.
  void attachVectorTable(const Handler* table, int entries) {
    table_ = table;
    entries_ = entries;
  }

  // A device's interrupt request line (level-sensitive, as on this chip).
  void setLine(int irq, bool level);
  void setPending(int irq);
  // PendSV or SysTick pended (or its pending state cleared).
  void setSystemPending(int exception, bool pending);
  bool systemPending(int exception) const { return (sysPending_ >> exception) & 1; }

  // Takes every pending interrupt that may pre-empt what runs now, tail-chaining; with an
  // emulated core, tells it to.
  void dispatch();
  bool takeable() const { return takeable_; }
  // Synchronous fault: runs the handler at once (above every configurable priority). A
  // MemManage, BusFault or UsageFault not enabled in SHCSR escalates to HardFault (HFSR's
  // FORCED set); `status` goes into CFSR, MMFAR and BFAR.
  void fault(int exception, const FaultStatus& status = {});
  int escalated(int exception) const;
  // Whether the interrupt that would be taken also beats a BASEPRI of `basepri` (0: none).
  bool beatsBasepri(uint32_t basepri) const;

  // The exception engine's steps, for a core that stacks frames itself.
  void attachCore(EmulatedCore* core) { core_ = core; }
  // Makes the best pre-empting interrupt active and returns its exception number, or 0.
  int enterNext();
  // Makes a fault active (it pre-empts everything configurable).
  void enterFault(int exception);
  // The innermost active exception returns; its line, still asserted, pends it again.
  void leave();
  // What stacking, a tail-chain and unstacking cost, in CPU cycles.
  static constexpr uint32_t kEntryCycles = 12, kTailChainCycles = 6, kReturnCycles = 10;

  int activeException() const { return active_.empty() ? 0 : active_.back(); }
  int activeDepth() const { return int(active_.size()); }
  uint32_t shcsr() const { return regs_.at(0xD24); }
  bool enabled(int irq) const { return bit(enabled_, irq); }
  bool pending(int irq) const { return bit(pending_, irq); }
  uint8_t priority(int irq) const;
  // A configurable system handler's priority (exceptions 4..15), from SHPR1..3.
  uint8_t systemPriority(int exception) const;
  uint32_t priorityGrouping() const { return (regs_.at(0xD0C) >> 8) & 7; }
  uint32_t cpacr() const { return regs_.at(0xD88); }
  uint32_t vtor() const { return regs_.at(0xD08); }
  uint32_t aircr() const { return regs_.at(0xD0C); }
  uint32_t aircrWrites() const { return aircrWrites_; }

  // NVIC, SCB, SysTick and DWT: registers, the bits and lines of every interrupt, the active
  // stack, the cycle clock's and the counters' anchors. The vector table, the attached core
  // and the debugger's presence are the run's.
  void state(StateArchive& a);

 private:
  static bool bit(const uint32_t* a, int n) { return (a[n >> 5] >> (n & 31)) & 1; }
  static void set(uint32_t* a, int n, bool v) {
    if (v)
      a[n >> 5] |= 1u << (n & 31);
    else
      a[n >> 5] &= ~(1u << (n & 31));
  }
  std::vector<Register> systemRows();
  std::vector<Register> dwtRows();
  int groupOf(uint32_t prio) const;
  int executionPriority() const;
  // The pending exception that would be taken next, or 0, with its priority.
  struct Candidate {
    int exception = 0;
    int priority = 1 << 10;
  };
  Candidate bestCandidate() const;
  void update();
  void callHandler(int exception);

  // SysTick: the counter runs lazily from an anchor (its value at a tick count); an event
  // stands at the next count to zero only while it would raise the exception.
  uint64_t sysTicks() const;
  struct SysTickState {
    uint32_t value;
    bool counted;  // reached zero since the anchor
  };
  SysTickState sysTickNow() const;
  void sysTickReanchor(bool keepFlag);
  void sysTickSchedule();
  void sysTickFired();
  uint32_t sysTickCsr(uint32_t stored) const;
  // DWT CYCCNT: stored value plus the cycles since the anchor while it counts.
  bool cyccntCounting() const;
  uint32_t cyccnt() const;
  void cyccntCommit(bool wasCounting);
  // TRCENA or CYCCNTENA written: what was counted while the gate was open is kept.
  void cyccntGateWritten(RegisterFile& file, uint32_t offset, uint32_t old);
  // Runs `fn` with the register at `offset` holding `old` again: a write hook's look at the
  // state before the write.
  static void beforeWrite(RegisterFile& file, uint32_t offset, uint32_t old,
                          const std::function<void()>& fn);

  Board& board_;
  Probe exception_;  // core.exception: the active exception's number
  uint32_t enabled_[3] = {}, pending_[3] = {}, activeBits_[3] = {}, level_[3] = {};
  std::vector<int> active_;  // exception numbers, innermost last
  std::vector<int> activeGroup_;
  const Handler* table_ = nullptr;
  int entries_ = 0;
  bool takeable_ = false;
  EmulatedCore* core_ = nullptr;
  uint32_t aircrWrites_ = 0;
  uint32_t sysPending_ = 0, sysActive_ = 0;  // bits by exception number (PendSV, SysTick)
  bool debugger_ = false;

  // The cycle clock's anchor: cycles at a board time, at the rate since then.
  uint64_t cycleAnchor_ = 0;
  Femtos timeAnchor_ = 0, fsAnchor_;

  uint64_t stAnchorTick_ = 0;
  uint32_t stAnchorValue_ = 0;
  bool stFlag_ = false;
  uint64_t stEvent_ = 0;  // EventQueue::Id of the next count to zero, 0: none
  uint32_t stKind_;       // EventQueue::Kind of that event

  uint64_t cycAnchor_ = 0;
  RegisterFile regs_;
  RegisterFile dwt_;
};

}  // namespace sim
