#include "sim/core/scs.h"

#include <cstdio>

#include "sim/core/board.h"

namespace sim {

namespace {
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr uint32_t kIpr = 0x400, kStir = 0xF00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C;
constexpr uint32_t kCpacr = 0xD88;
constexpr uint32_t kImplemented[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0x0003FFFF};  // 82 lines
}  // namespace

static std::vector<Register> scsRows(Scs& s, uint32_t* en, uint32_t* pend, uint32_t* act,
                                     std::function<void()> changed,
                                     std::function<void(uint32_t, uint32_t)> aircrWritten) {
  Register stir = writeOnlyRow("STIR", kStir, 0);
  stir.onWrite = [&s](uint32_t, uint32_t w, uint32_t) {
    if ((w & 0x1FF) < uint32_t(Scs::kIrqs)) s.setPending(int(w & 0x1FF));
  };
  std::vector<Register> rows = {
      {"ICTR", 0x004, 0x2, 0},
      {"SYST_CSR", 0x010, 0},
      {"SYST_RVR", 0x014, 0, 0x00FFFFFF},
      {"SYST_CVR", 0x018, 0, 0x00FFFFFF},
      {"SYST_CALIB", 0x01C, 0, 0},
      {"CPUID", 0xD00, 0x410FC241, 0},
      {"ICSR", kIcsr, 0, 0, [&s](uint32_t) { return uint32_t(s.activeException()) & 0x1FF; }},
      {"VTOR", kVtor, 0, 0xFFFFFF80},
      {"AIRCR", kAircr, 0xFA050000, 0x700, nullptr,
       [aircrWritten](uint32_t old, uint32_t w, uint32_t) { aircrWritten(old, w); }},
      {"SCR", 0xD10, 0, 0x16},
      {"CCR", 0xD14, 0x200, 0x31B},
      {"SHPR1", 0xD18, 0, 0x00F0F0F0},
      {"SHPR2", 0xD1C, 0, 0xF0000000},
      {"SHPR3", 0xD20, 0, 0xF0F00000},
      {"SHCSR", 0xD24, 0, 0x00070000},
      {"CFSR", 0xD28, 0},
      {"HFSR", 0xD2C, 0},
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

Scs::Scs(Board& board)
    : board_(board),
      exception_(board, "core", "exception", 9),
      regs_("SCS", 0x1000,
            scsRows(
                *this, enabled_, pending_, activeBits_, [this] { update(); },
                [this](uint32_t old, uint32_t w) {
                  // A write without the key 0x05FA in bits 31:16 is ignored.
                  if ((w >> 16) != 0x05FA)
                    regs_.at(kAircr) = old;
                  else
                    ++aircrWrites_;
                  update();
                })) {}

uint8_t Scs::priority(int irq) const {
  return uint8_t(regs_.at(kIpr + 4 * uint32_t(irq / 4)) >> (8 * (irq % 4)));
}

int Scs::groupOf(uint32_t prio) const {
  uint32_t g = priorityGrouping();
  uint32_t mask = ~((2u << g) - 1) & 0xFF;
  return int(prio & mask);
}

int Scs::executionPriority() const { return activeGroup_.empty() ? 256 : activeGroup_.back(); }

int Scs::bestCandidate() const {
  int best = -1;
  int bestPrio = 1 << 10;
  for (int w = 0; w < 3; ++w) {
    uint32_t m = pending_[w] & enabled_[w];
    while (m) {
      int irq = 32 * w + __builtin_ctz(m);
      m &= m - 1;
      int p = priority(irq);
      if (p < bestPrio) {
        best = irq;
        bestPrio = p;
      }
    }
  }
  return best;
}

void Scs::update() {
  int irq = bestCandidate();
  takeable_ = irq >= 0 && groupOf(priority(irq)) < executionPriority();
}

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

int Scs::enterNext() {
  int irq = bestCandidate();
  if (irq < 0 || groupOf(priority(irq)) >= executionPriority()) return 0;
  set(pending_, irq, false);
  set(activeBits_, irq, true);
  active_.push_back(kFirstIrq + irq);
  activeGroup_.push_back(groupOf(priority(irq)));
  exception_.report(board_.now(), uint32_t(kFirstIrq + irq));
  update();
  return kFirstIrq + irq;
}

void Scs::enterFault(int exception) {
  active_.push_back(exception);
  activeGroup_.push_back(-1);
  exception_.report(board_.now(), uint32_t(exception));
  update();
}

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
  }
  update();
}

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
    if (!takeable_) {
      board_.advanceCycles(kReturnCycles);
      return;
    }
    chained = true;
  }
}

bool Scs::beatsBasepri(uint32_t basepri) const {
  basepri &= 0xF0;  // the priority bits this chip implements
  if (basepri == 0) return true;
  int irq = bestCandidate();
  return irq >= 0 && groupOf(priority(irq)) < groupOf(basepri);
}

int Scs::escalated(int exception) const {
  // SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA are bits 16, 17, 18.
  bool enabled = exception >= exc::kMemManage && exception <= exc::kUsageFault &&
                 (shcsr() >> (12 + exception) & 1);
  return enabled ? exception : exc::kHardFault;
}

void Scs::fault(int exception) {
  exception = escalated(exception);
  if (core_) core_->fault(exception);
  enterFault(exception);
  callHandler(exception);
  leave();
}

}  // namespace sim
