/*
 * Models the core's interrupt controller, SysTick, fault status and DWT cycle counter behind two
 * register files. Register hooks, device lines and timer events change the pending, enable and
 * priority state, and update() then works out whether an exception may be taken. dispatch() acts
 * on that: it tells an attached core, or itself enters, calls and leaves handlers from a host
 * function table. The counters are not stepped; each is computed on demand from an anchor, so
 * whatever changes a counter's rate or settings must first settle the count under the old ones.
 */
#include "sim/core/scs.h"

#include <cstdio>

#include "sim/core/board.h"
#include "sim/core/state.h"

namespace sim {

namespace {
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr uint32_t kIpr = 0x400, kStir = 0xF00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C;
constexpr uint32_t kCpacr = 0xD88, kShpr1 = 0xD18, kShcsr = 0xD24;
constexpr uint32_t kSystCsr = 0x010, kSystRvr = 0x014, kSystCvr = 0x018, kSystCalib = 0x01C;
constexpr uint32_t kDhcsr = 0xDF0, kDcrsr = 0xDF4, kDcrdr = 0xDF8, kDemcr = 0xDFC;
constexpr uint32_t kDwtCtrl = 0x000, kDwtCyccnt = 0x004;
// SYST_CSR bits
constexpr uint32_t kStEnable = 1u << 0, kStTickInt = 1u << 1, kStClkSource = 1u << 2,
                   kStCountFlag = 1u << 16;
// ICSR bits
constexpr uint32_t kPendSvSet = 1u << 28, kPendSvClr = 1u << 27, kPendStSet = 1u << 26,
                   kPendStClr = 1u << 25, kIsrPending = 1u << 22;
constexpr uint32_t kTrcEna = 1u << 24;    // DEMCR
constexpr uint32_t kCycCntEna = 1u << 0;  // DWT_CTRL
// 1 ms of the reference clock (HCLK / 8) at 168 MHz, not an exact 10 ms (SKEW).
constexpr uint32_t kSystCalibValue = 0x40000000 | 21000;
// 32 + 32 + 18 bits. Set registers are masked with this, so a write cannot enable or pend a line
// that does not exist.
constexpr uint32_t kImplemented[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0x0003FFFF};  // 82 lines
}  // namespace

// The hooks keep the pointers to the enable, pending and active arrays, so those arrays must stay
// in place as long as the rows are used.
static std::vector<Register> scsRows(Scs& s, uint32_t* en, uint32_t* pend, uint32_t* act,
                                     std::function<void()> changed,
                                     std::function<void(uint32_t, uint32_t)> aircrWritten) {
  Register stir = writeOnlyRow("STIR", kStir, 0);
  // A number of kIrqs or above is dropped here, before it could index past the pending array.
  stir.onWrite = [&s](uint32_t, uint32_t w, uint32_t) {
    if ((w & 0x1FF) < uint32_t(Scs::kIrqs)) s.setPending(int(w & 0x1FF));
  };
  std::vector<Register> rows = {
      {"ICTR", 0x004, 0x2, 0},
      {"CPUID", 0xD00, 0x410FC241, 0},
      {"VTOR", kVtor, 0, 0xFFFFFF80},
      {"AIRCR", kAircr, 0xFA050000, 0x700, nullptr,
       [aircrWritten](uint32_t old, uint32_t w, uint32_t) { aircrWritten(old, w); }},
      {"SCR", 0xD10, 0, 0x16},
      {"CCR", 0xD14, 0x200, 0x31B},
      {"SHPR1", 0xD18, 0, 0x00F0F0F0},
      {"SHPR2", 0xD1C, 0, 0xF0000000},
      {"SHPR3", 0xD20, 0, 0xF0F00000},
      // The fault status bits are cleared by writing ones; the addresses are plain storage.
      {"CFSR", 0xD28, 0, 0, nullptr, nullptr, 0x030FBFBB},
      {"HFSR", 0xD2C, 0, 0, nullptr, nullptr, 0xC0000002},
      {"MMFAR", 0xD34, 0},
      {"BFAR", 0xD38, 0},
      {"CPACR", kCpacr, 0, 0x00F00000},
      stir,
      {"FPCCR", 0xF34, 0xC0000000, 0xC00001FB},
      {"FPCAR", 0xF38, 0, 0xFFFFFFF8},
      {"FPDSCR", 0xF3C, 0, 0x07C00000},
      {"MVFR0", 0xF40, 0x10110021, 0},
      {"MVFR1", 0xF44, 0x11000011, 0},
  };
  // The set and clear registers of one bit array: a written one sets or clears its bit, a zero
  // changes nothing; both read the array.
  auto shows = [](uint32_t* a, uint32_t w) { return [a, w](uint32_t) { return a[w]; }; };
  auto sets = [changed](uint32_t* a, uint32_t w) {
    return [a, w, changed](uint32_t, uint32_t v, uint32_t) {
      a[w] |= v & kImplemented[w];
      changed();
    };
  };
  // Needs no mask of implemented lines, as clearing an absent bit changes nothing.
  auto clears = [changed](uint32_t* a, uint32_t w) {
    return [a, w, changed](uint32_t, uint32_t v, uint32_t) {
      a[w] &= ~v;
      changed();
    };
  };
  for (uint32_t w = 0; w < 3; ++w) {
    rows.push_back({"ISER", kIser + 4 * w, 0, 0, shows(en, w), sets(en, w)});
    rows.push_back({"ICER", kIcer + 4 * w, 0, 0, shows(en, w), clears(en, w)});
    rows.push_back({"ISPR", kIspr + 4 * w, 0, 0, shows(pend, w), sets(pend, w)});
    rows.push_back({"ICPR", kIcpr + 4 * w, 0, 0, shows(pend, w), clears(pend, w)});
    rows.push_back({"IABR", kIabr + 4 * w, 0, 0, shows(act, w)});
  }
  // Four priority bits per interrupt (bits 7:4 of each byte); 82 bytes in 21 words.
  for (uint32_t w = 0; w < 21; ++w)
    rows.push_back({"IPR", kIpr + 4 * w, 0, w == 20 ? 0x0000F0F0u : 0xF0F0F0F0u, nullptr,
                    [changed](uint32_t, uint32_t, uint32_t) { changed(); }});
  return rows;
}

// The rows whose values come from live state: their hooks capture this object, so the register
// file must not outlive it or be used by a moved copy.
std::vector<Register> Scs::systemRows() {
  Register csr = {"SYST_CSR",
                  kSystCsr,
                  0,
                  kStEnable | kStTickInt | kStClkSource,
                  [this](uint32_t stored) { return sysTickCsr(stored); },
                  [this](uint32_t old, uint32_t, uint32_t) {
                    // The counter's state so far under the old settings, then on under the new.
                    uint32_t now = regs_.at(kSystCsr);
                    regs_.at(kSystCsr) = old;
                    sysTickReanchor(true);
                    regs_.at(kSystCsr) = now;
                    // Taken again because CLKSOURCE may have changed the unit: at cycle 800 the
                    // tick number is 800 on the core clock but 100 on the reference clock.
                    stAnchorTick_ = sysTicks();
                    sysTickSchedule();
                  }};
  // The value returned was worked out before this hook runs, so the read that clears the flag
  // still shows it.
  csr.onRead = [this](uint32_t) { sysTickReanchor(false); };  // a read clears COUNTFLAG
  std::vector<Register> rows = {
      csr,
      {"SYST_RVR", kSystRvr, 0, 0x00FFFFFF, nullptr,
       [this](uint32_t old, uint32_t, uint32_t) {
         // The ticks since the last anchor ran with the old LOAD, so the count is settled with
         // that value before the new one takes effect.
         beforeWrite(regs_, kSystRvr, old, [this] { sysTickReanchor(true); });
         sysTickSchedule();
       }},
      // Any write clears the counter and COUNTFLAG; the next tick reloads it.
      {"SYST_CVR", kSystCvr, 0, 0, [this](uint32_t) { return sysTickNow().value; },
       [this](uint32_t, uint32_t, uint32_t) {
         // Moves the anchor to the current tick and drops the flag; the zero stored next then
         // counts from here.
         sysTickReanchor(false);
         stAnchorValue_ = 0;
         sysTickSchedule();
       }},
      readOnlyRow("SYST_CALIB", kSystCalib, kSystCalibValue),
      {"ICSR", kIcsr, 0, 0,
       [this](uint32_t) {
         uint32_t v = uint32_t(activeException()) & 0x1FF;
         v |= uint32_t(bestCandidate().exception & 0x1FF) << 12;
         // Looks at pending bits whether enabled or not, while the exception number above comes
         // from enabled interrupts only.
         if (pending_[0] | pending_[1] | pending_[2]) v |= kIsrPending;
         if (systemPending(kSysTick)) v |= kPendStSet;
         if (systemPending(kPendSv)) v |= kPendSvSet;
         return v;
       },
       [this](uint32_t, uint32_t w, uint32_t) {
         // Clears come before sets, so a write with both bits of a pair leaves the exception
         // pending.
         if (w & kPendSvClr) setSystemPending(kPendSv, false);
         if (w & kPendSvSet) setSystemPending(kPendSv, true);
         if (w & kPendStClr) setSystemPending(kSysTick, false);
         if (w & kPendStSet) setSystemPending(kSysTick, true);
       }},
      // The active bits of the two handlers this model pends itself (PENDSVACT, SYSTICKACT).
      {"SHCSR", kShcsr, 0, 0x00070000,
       [this](uint32_t stored) {
         return stored | ((sysActive_ >> kPendSv) & 1) << 10 | ((sysActive_ >> kSysTick) & 1) << 11;
       }},
      // Only a debugger sets C_DEBUGEN: the core's own writes change nothing here.
      {"DHCSR", kDhcsr, 0, 0, [this](uint32_t) { return debugger_ ? 1u : 0u; }},
      writeOnlyRow("DCRSR", kDcrsr, 0),
      {"DCRDR", kDcrdr, 0},
      {"DEMCR", kDemcr, 0, 0x010F07F1, nullptr,
       [this](uint32_t old, uint32_t, uint32_t) { cyccntGateWritten(regs_, kDemcr, old); }},
  };
  return rows;
}

// Only the control register and the cycle counter have hooks; the comparators and event counters
// just hold what is written.
std::vector<Register> Scs::dwtRows() {
  std::vector<Register> rows = {
      // Four comparators (NUMCOMP); the cycle counter and the event counters are there.
      {"DWT_CTRL", kDwtCtrl, 0x40000000, 0x007F1FFF, nullptr,
       [this](uint32_t old, uint32_t, uint32_t) { cyccntGateWritten(dwt_, kDwtCtrl, old); }},
      {"DWT_CYCCNT", kDwtCyccnt, 0, 0xFFFFFFFF, [this](uint32_t) { return cyccnt(); },
       [this](uint32_t, uint32_t, uint32_t) { cycAnchor_ = cycles(); }},
      {"DWT_CPICNT", 0x008, 0, 0xFF},
      {"DWT_EXCCNT", 0x00C, 0, 0xFF},
      {"DWT_SLEEPCNT", 0x010, 0, 0xFF},
      {"DWT_LSUCNT", 0x014, 0, 0xFF},
      {"DWT_FOLDCNT", 0x018, 0, 0xFF},
      readOnlyRow("DWT_PCSR", 0x01C),
  };
  for (uint32_t n = 0; n < 4; ++n) {
    rows.push_back({"DWT_COMP", 0x020 + 16 * n, 0});
    rows.push_back({"DWT_MASK", 0x024 + 16 * n, 0, 0x1F});
    rows.push_back({"DWT_FUNCTION", 0x028 + 16 * n, 0, 0x000F0FAF});
  }
  return rows;
}

static std::vector<Register> joined(std::vector<Register> a, std::vector<Register> b) {
  for (auto& r : b) a.push_back(std::move(r));
  return a;
}

// Building the register files runs no hooks, so update() is not called before the members it reads
// are ready. An AIRCR write without its key is undone after the store; a byte write cannot carry
// the key and is undone too.
Scs::Scs(Board& board)
    : board_(board),
      exception_(board, "core", "exception", 9),
      fsAnchor_(board.femtosPerCycle()),
      regs_("SCS", 0x1000,
            joined(scsRows(
                       *this, enabled_, pending_, activeBits_, [this] { update(); },
                       [this](uint32_t old, uint32_t w) {
                         // A write without the key 0x05FA in bits 31:16 is ignored.
                         if ((w >> 16) != 0x05FA)
                           regs_.at(kAircr) = old;
                         else
                           ++aircrWrites_;
                         // The priority grouping decides what may preempt, so a changed AIRCR can
                         // make a waiting exception takeable.
                         update();
                       }),
                   systemRows())),
      dwt_("DWT", 0x1000, dwtRows()) {
  stKind_ = board.events().kind("scs.systick", [this](uint64_t) { sysTickFired(); });
}

// Hooks do not run for the restored registers, so takeable_ is worked out afresh after a load. The
// two stacks must match in length because leave() pops both, and the range check keeps its bit
// indexes inside the arrays.
void Scs::state(StateArchive& a) {
  regs_.state(a);
  dwt_.state(a);
  a(enabled_, pending_, activeBits_, level_, active_, activeGroup_, aircrWrites_, sysPending_,
    sysActive_, cycleAnchor_, timeAnchor_, fsAnchor_, stAnchorTick_, stAnchorValue_, stFlag_,
    stEvent_, cycAnchor_, exception_);
  if (a.isLoading()) {
    if (active_.size() != activeGroup_.size())
      throw StateError("the active exceptions and their priorities differ in number");
    for (int e : active_)
      if (e < exc::kNmi || e >= kFirstIrq + kIrqs)
        throw StateError("an active exception out of range");
    update();  // what may be taken follows from the bits
  }
}

// --- the cycle clock

uint64_t Scs::cycles() const { return cycleAnchor_ + (board_.now() - timeAnchor_) / fsAnchor_; }

// The cycle count must be taken before the time and rate anchors move, since it is computed from
// them. A part cycle is dropped: 2.5 cycles after anchor 100 the new anchor is 102, and a full
// cycle starts now.
void Scs::clockChanged() {
  cycleAnchor_ = cycles();
  timeAnchor_ = board_.now();
  fsAnchor_ = board_.femtosPerCycle();
  sysTickSchedule();  // the next count to zero comes at the new rate
}

// --- SysTick

uint64_t Scs::sysTicks() const {
  // CLKSOURCE 0: the external reference, HCLK / 8 on this chip.
  return regs_.at(kSystCsr) & kStClkSource ? cycles() : cycles() / 8;
}

// Computes the counter from the ticks since the anchor, and whether it reached zero in that time.
// With LOAD 3 and anchor value 2, ticks 1 to 6 give 1, 0, 3, 2, 1, 0, and `counted` is true from
// tick 2 on. Starting from 0, the first tick only reloads, so zero is first counted at tick 4.
Scs::SysTickState Scs::sysTickNow() const {
  uint32_t v0 = stAnchorValue_;
  if (!(regs_.at(kSystCsr) & kStEnable)) return {v0, false};
  uint64_t k = sysTicks() - stAnchorTick_;
  if (k == 0) return {v0, false};
  if (v0 > 0 && k <= v0) return {uint32_t(v0 - k), k == v0};
  // Past the first zero (or the reload at the first tick from zero): periods of LOAD + 1.
  uint64_t load = regs_.at(kSystRvr), after = k - v0;
  if (load == 0) return {0, v0 > 0};  // counts from 1 to 0 only: nothing more happens
  uint32_t value = uint32_t(load - (after - 1) % (load + 1));
  return {value, v0 > 0 || after >= load + 1};
}

uint32_t Scs::sysTickCsr(uint32_t stored) const {
  return stored | (stFlag_ || sysTickNow().counted ? kStCountFlag : 0);
}

// Makes the present count the new starting point. The state is read first because it depends on
// both anchors, and a zero passed since the old anchor would be forgotten unless it is folded into
// stFlag_ here.
void Scs::sysTickReanchor(bool keepFlag) {
  SysTickState st = sysTickNow();
  stFlag_ = keepFlag && (stFlag_ || st.counted);
  stAnchorValue_ = st.value;
  stAnchorTick_ = sysTicks();
}

// Keeps at most one event queued, for the next count to zero, and none while the counter or its
// interrupt is off. Call it after any change to the anchor, LOAD, the control bits or the clock
// rate.
void Scs::sysTickSchedule() {
  if (stEvent_) board_.events().cancel(stEvent_);
  stEvent_ = 0;
  uint32_t csr = regs_.at(kSystCsr);
  if (!(csr & kStEnable) || !(csr & kStTickInt)) return;
  uint64_t v0 = stAnchorValue_, load = regs_.at(kSystRvr);
  uint64_t k = sysTicks() - stAnchorTick_, hit;
  if (v0 > 0 && k < v0) {
    hit = v0;
  } else {
    if (load == 0) return;
    // The first zero strictly after k. With LOAD 3, anchor value 2 and k = 2 this gives 2 + (0 +
    // 1) * 4 = 6, so an event that fires on a zero does not schedule itself again.
    hit = v0 + ((k - v0) / (load + 1) + 1) * (load + 1);
  }
  uint64_t tick = stAnchorTick_ + hit;
  uint64_t cycle = csr & kStClkSource ? tick : tick * 8;
  // The hit lies beyond the present tick, so `cycle` is past the anchor and the unsigned
  // difference cannot wrap.
  Femtos at = timeAnchor_ + (cycle - cycleAnchor_) * fsAnchor_;
  stEvent_ = board_.events().schedule(at, stKind_);
}

void Scs::sysTickFired() {
  // This event has already fired; forgetting it first keeps sysTickSchedule() from cancelling it.
  stEvent_ = 0;
  setSystemPending(kSysTick, true);
  sysTickSchedule();
}

// --- DWT cycle counter

bool Scs::cyccntCounting() const {
  return (regs_.at(kDemcr) & kTrcEna) && (dwt_.at(kDwtCtrl) & kCycCntEna);
}

// The difference is cut to 32 bits, so the sum wraps past 0xFFFFFFFF to 0.
uint32_t Scs::cyccnt() const {
  uint32_t stored = dwt_.at(kDwtCyccnt);
  return cyccntCounting() ? stored + uint32_t(cycles() - cycAnchor_) : stored;
}

// Write hooks run after the store, so this puts the old value back while `fn` looks at the state
// before the write. `fn` must not change the same register: its value is overwritten at the end.
void Scs::beforeWrite(RegisterFile& file, uint32_t offset, uint32_t old,
                      const std::function<void()>& fn) {
  uint32_t now = file.at(offset);
  file.at(offset) = old;
  fn();
  file.at(offset) = now;
}

// Either gate may be the one written, so the earlier state is read with only that register set
// back.
void Scs::cyccntGateWritten(RegisterFile& file, uint32_t offset, uint32_t old) {
  bool was = false;
  beforeWrite(file, offset, old, [&] { was = cyccntCounting(); });
  cyccntCommit(was);
}

// Adds the cycles counted so far and always moves the anchor, so time spent stopped is not
// counted. Stored 100, stopped 500 cycles after its anchor, becomes 600 and still reads 600 when
// counting starts again.
void Scs::cyccntCommit(bool wasCounting) {
  uint64_t now = cycles();
  if (wasCounting) dwt_.at(kDwtCyccnt) += uint32_t(now - cycAnchor_);
  cycAnchor_ = now;
}

// Interrupt 5 has its priority in word 1, bits 15:8.
uint8_t Scs::priority(int irq) const {
  return uint8_t(regs_.at(kIpr + 4 * uint32_t(irq / 4)) >> (8 * (irq % 4)));
}

// Keeps the part of a priority that decides preemption. Grouping 3 gives mask 0xF0; grouping 5
// gives 0xC0, so 0x50 and 0x40 fall into one group; grouping 7 gives 0, and no interrupt preempts
// another.
int Scs::groupOf(uint32_t prio) const {
  uint32_t g = priorityGrouping();
  uint32_t mask = ~((2u << g) - 1) & 0xFF;
  return int(prio & mask);
}

// Lower is more urgent. 256 lies below each 8-bit priority, so with nothing active even priority
// 0xFF may be taken.
int Scs::executionPriority() const { return activeGroup_.empty() ? 256 : activeGroup_.back(); }

// The priority bytes start at exception 4: exception 14 is byte 10, bits 23:16 of SHPR3.
uint8_t Scs::systemPriority(int exception) const {
  uint32_t n = uint32_t(exception - 4);
  return uint8_t(regs_.at(kShpr1 + 4 * (n / 4)) >> (8 * (n % 4)));
}

// Compares whole priorities, subpriority included, to pick among waiting exceptions; whether the
// winner may preempt is for the callers to test by group. The strict comparisons keep the first of
// equals, so the scan order is the tie-break.
Scs::Candidate Scs::bestCandidate() const {
  // At equal priority the lower exception number wins: system handlers first.
  Candidate best;
  for (int e : {kPendSv, kSysTick})
    if (systemPending(e) && systemPriority(e) < best.priority) best = {e, systemPriority(e)};
  for (int w = 0; w < 3; ++w) {
    uint32_t m = pending_[w] & enabled_[w];
    while (m) {
      int irq = 32 * w + __builtin_ctz(m);
      m &= m - 1;
      int p = priority(irq);
      if (p < best.priority) best = {kFirstIrq + irq, p};
    }
  }
  return best;
}

// Must follow each change to the pending or enable bits, the priorities, their grouping or the
// active stack, because dispatch() relies on the cached result.
void Scs::update() {
  Candidate c = bestCandidate();
  takeable_ = c.exception && groupOf(uint32_t(c.priority)) < executionPriority();
}

// Raising the line pends the interrupt. Dropping it leaves a pending bit set, as on a latched
// request; the remembered level is what leave() checks.
void Scs::setLine(int irq, bool level) {
  set(level_, irq, level);
  if (level && !bit(pending_, irq)) {
    set(pending_, irq, true);
    update();
  }
}

void Scs::setPending(int irq) {
  set(pending_, irq, true);
  update();
}

void Scs::setSystemPending(int exception, bool pending) {
  if (pending)
    sysPending_ |= 1u << exception;
  else
    sysPending_ &= ~(1u << exception);
  update();
}

// Handlers come from a host table rather than from memory at VTOR, so VTOR is accepted only where
// that table stands: address 0 or the flash base.
void Scs::callHandler(int exception) {
  uint32_t vtor = regs_.at(kVtor);
  if (!table_ || exception >= entries_ || !table_[exception] ||
      (vtor != kBootAlias && vtor != kFlashArea.base)) {
    char text[80];
    std::snprintf(text, sizeof text, "no handler for exception %d in the vector table at 0x%08X",
                  exception, vtor);
    board_.stop(StopKind::HardFault, text);
  }
  table_[exception]();
}

// Moves the best candidate from pending to active and returns its number, or 0 when nothing may
// preempt. The pending bit is cleared on entry, so a request made while the handler runs is kept
// for another round.
int Scs::enterNext() {
  Candidate c = bestCandidate();
  if (!c.exception || groupOf(uint32_t(c.priority)) >= executionPriority()) return 0;
  if (c.exception >= kFirstIrq) {
    set(pending_, c.exception - kFirstIrq, false);
    set(activeBits_, c.exception - kFirstIrq, true);
  } else {
    sysPending_ &= ~(1u << c.exception);
    sysActive_ |= 1u << c.exception;
  }
  active_.push_back(c.exception);
  // The group is fixed at entry: a handler that rewrites its own priority does not change what may
  // preempt it. Both stacks grow together.
  activeGroup_.push_back(groupOf(uint32_t(c.priority)));
  exception_.report(board_.now(), uint32_t(c.exception));
  update();
  return c.exception;
}

// Group -1 is more urgent than each configurable priority, so no interrupt is taken until leave()
// pops the fault.
void Scs::enterFault(int exception) {
  active_.push_back(exception);
  activeGroup_.push_back(-1);
  exception_.report(board_.now(), uint32_t(exception));
  update();
}

// Ends the innermost exception, and reports the one beneath it, or thread level, on the probe.
void Scs::leave() {
  if (active_.empty()) return;
  int exception = active_.back();
  active_.pop_back();
  activeGroup_.pop_back();
  exception_.report(board_.now(), uint32_t(activeException()));
  if (exception >= kFirstIrq) {
    int irq = exception - kFirstIrq;
    set(activeBits_, irq, false);
    if (bit(level_, irq)) set(pending_, irq, true);  // line still asserted: pending again
  } else if (exception < 32) {
    sysActive_ &= ~(1u << exception);
  }
  update();
}

// With a core attached it only signals that something is takeable. Otherwise it runs handlers
// until none may be taken: two waiting interrupts cost one entry, one tail-chain and one return.
void Scs::dispatch() {
  if (core_) {
    if (takeable_) core_->interruptTakeable();
    return;
  }
  if (!table_) return;  // nothing to run before firmware is attached
  bool chained = false;
  for (;;) {
    int exception = enterNext();
    if (!exception) return;
    board_.advanceCycles(chained ? kTailChainCycles : kEntryCycles);
    callHandler(exception);
    leave();
    // leave() has just refreshed this, so it tells whether another handler follows directly; only
    // the last one pays for the return.
    if (!takeable_) {
      board_.advanceCycles(kReturnCycles);
      return;
    }
    chained = true;
  }
}

// Compares groups, not whole priorities: with grouping 3 and BASEPRI 0x50, priority 0x40 passes
// and 0x50 does not. A value of 0 masks nothing, so the answer is then true even with no
// candidate.
bool Scs::beatsBasepri(uint32_t basepri) const {
  basepri &= 0xF0;  // the priority bits this chip implements
  if (basepri == 0) return true;
  Candidate c = bestCandidate();
  return c.exception && groupOf(uint32_t(c.priority)) < groupOf(basepri);
}

// BusFault, exception 5, is tested at bit 12 + 5 = 17. A fault whose bit is clear, or which has
// none, is taken as a HardFault.
int Scs::escalated(int exception) const {
  // SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA are bits 16, 17, 18.
  bool enabled = exception >= exc::kMemManage && exception <= exc::kUsageFault &&
                 (shcsr() >> (12 + exception) & 1);
  return enabled ? exception : exc::kHardFault;
}

// Fills in the status before the handler is called, so that it can read the cause. Writing through
// at() passes by the access masks, under which these status bits can only be cleared from the bus.
// Status bits add up over faults, and an address register changes only when the new status marks
// its address as valid.
void Scs::fault(int exception, const FaultStatus& status) {
  int taken = escalated(exception);
  regs_.at(0xD28) |= status.cfsr;
  if (status.cfsr & FaultStatus::kMmarValid) regs_.at(0xD34) = status.address;
  if (status.cfsr & FaultStatus::kBfarValid) regs_.at(0xD38) = status.address;
  if (taken != exception) regs_.at(0xD2C) |= 1u << 30;  // FORCED
  exception = taken;
  if (core_) core_->fault(exception);
  enterFault(exception);
  callHandler(exception);
  leave();
}

}  // namespace sim
