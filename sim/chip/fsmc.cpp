/*
 * Keeps the memory controller's registers and turns those of region 4 into what each panel access
 * needs: whether it is allowed, how many cycles it costs and how its bus lines look. Writes to
 * region 4's registers refresh the cached permissions and the board's bus cost, so the access path
 * only tests flags. Accesses that fail those tests end in refuse, which names the cause.
 */
#include "sim/chip/fsmc.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {

std::vector<Register> Fsmc::rows(Fsmc& f) {
  auto changed = [&f](uint32_t, uint32_t, uint32_t) { f.region4Changed(); };
  constexpr uint32_t kBcr = 0x0008FFFF, kTiming = 0x3FFFFFFF, kTimingReset = 0x0FFFFFFF;
  return {
      {"BCR1", BCR1, 0x000030DB, kBcr},
      {"BTR1", BTR1, kTimingReset, kTiming},
      {"BCR2", BCR2, 0x000030D2, kBcr},
      {"BTR2", BTR2, kTimingReset, kTiming},
      {"BCR3", BCR3, 0x000030D2, kBcr},
      {"BTR3", BTR3, kTimingReset, kTiming},
      {"BCR4", BCR4, 0x000030D2, kBcr, nullptr, changed},
      {"BTR4", BTR4, kTimingReset, kTiming, nullptr, changed},
      {"BWTR1", BWTR1, kTimingReset, kTiming},
      {"BWTR2", BWTR2, kTimingReset, kTiming},
      {"BWTR3", BWTR3, kTimingReset, kTiming},
      {"BWTR4", BWTR4, kTimingReset, kTiming, nullptr, changed},
  };
}

Fsmc::Fsmc(Board& board, const Rcc& rcc, const RccBits& clock, uint32_t region4Base)
    : ClockedRegisters("FSMC", 0x1000, rows(*this), rcc, clock),
      board_(board),
      region4_(*this),
      region4Base_(region4Base),
      ne_(board, "fsmc", "ne4", 1, 1),
      noe_(board, "fsmc", "noe", 1, 1),
      nwe_(board, "fsmc", "nwe", 1, 1),
      a15_(board, "fsmc", "a15"),
      d_(board, "fsmc", "d", 16, Probe::kFloating) {
  // Brings the cached flags and the board's bus cost in line with the reset values before the
  // first access.
  region4Changed();
}

void Fsmc::state(StateArchive& a) {
  RegisterFile::state(a);
  a(usable_, writable_, ne_, noe_, nwe_, a15_, d_);
}

FsmcTiming Fsmc::timing(bool write) const {
  // BWTR4 counts only for writes with EXTMOD set; reads stay on BTR4 even then.
  uint32_t t = write && (at(BCR4) & EXTMOD) ? at(BWTR4) : at(BTR4);
  // mode D has an address hold phase
  return {t & 0xF, (t >> 4) & 0xF, (t >> 8) & 0xFF, ((t >> 28) & 3) == 3};
}

// Writes are what the panel traffic is made of: in extended mode they run on BWTR.
uint32_t Fsmc::accessCycles() const { return timing(true).cycles(); }

void Fsmc::reportAccess(bool write, uint32_t offset, uint32_t value) {
  Femtos hclk = board_.femtosPerCycle();
  Femtos now = board_.now(), charged = accessCycles() * hclk;
  Edges edges;
  // The bus has already charged the access, so its drawing starts that much earlier and ends now.
  // Close to time 0 the start is held at 0 instead of going below it.
  fsmcAccess(edges, now > charged ? now - charged : 0, hclk, timing(write), write, offset & select_,
             uint16_t(value));
  // The order must match the line numbers that fsmcAccess puts in its edges, as `e.line` indexes
  // this array.
  Probe* wires[] = {&ne_, &noe_, &nwe_, &a15_, &d_};
  for (const auto& e : edges) wires[e.line]->report(e.at, e.value);
}

void Fsmc::region4Changed() {
  uint32_t bcr = at(BCR4);
  // The reset value 0x30D2 already has the 16-bit width and WREN set, so writing 0x30D3, which
  // adds MBKEN, makes the region both usable and writable.
  usable_ = (bcr & MBKEN) && (bcr & MWID) == MWID_16;
  writable_ = usable_ && (bcr & WREN);
  board_.setBusCycles(BusKind::Fsmc, accessCycles());
}

void Fsmc::refuse(uint32_t offset, unsigned size, bool write, uint32_t value) {
  char access[96];
  if (write)
    std::snprintf(access, sizeof access, "%u-bit write of 0x%X at 0x%08X", 8 * size, value,
                  region4Base_ + offset);
  else
    std::snprintf(access, sizeof access, "%u-bit read at 0x%08X", 8 * size, region4Base_ + offset);
  std::string what = std::string("FSMC: ") + access;
  uint32_t bcr = at(BCR4);
  // The causes are tested from the outermost inwards, so the message names the first thing to put
  // right. `at` gives the stored BCR4 even with the clock off, when a firmware read would return
  // 0.
  if (!clocked()) board_.busError(what + " while the FSMC clock is off (RCC_AHB3ENR.FSMCEN)");
  if (!(bcr & MBKEN))
    board_.busError(what + ": bank 1 region 4 is disabled (FSMC_BCR4.MBKEN clear)");
  if (write && !(bcr & WREN))
    board_.busError(what + ": writes to bank 1 region 4 are disabled (FSMC_BCR4.WREN clear)");
  if ((bcr & MWID) != MWID_16)
    throw std::runtime_error(
        what + ": bank 1 region 4 is not set up for the panel's 16-bit bus (FSMC_BCR4.MWID)");
  // Clock, enable, write permission and width have all passed by now, which leaves the access size
  // as the cause.
  throw std::runtime_error(what + ": the panel bus takes 16-bit accesses only");
}

}  // namespace sim
