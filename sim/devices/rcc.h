#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/board.h"
#include "sim/core/register_file.h"

namespace sim {

// Reset and clock control: oscillators with their start-up, the main PLL, the clock switch
// and the bus prescalers. It tells the board the CPU clock and what APB accesses cost.
class Rcc : public RegisterFile {
 public:
  static constexpr uint32_t kBase = 0x40023800;
  static constexpr uint64_t kHsiHz = 16'000'000;
  static constexpr uint64_t kHseHz = 8'000'000;      // the board's crystal
  static constexpr Femtos kHseStartup = 50 * kFsPerMicro;
  static constexpr Femtos kPllLock = 100 * kFsPerMicro;

  // Register offsets (reference manual order).
  enum : uint32_t {
    CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C, AHB1RSTR = 0x10, AHB2RSTR = 0x14,
    AHB3RSTR = 0x18, APB1RSTR = 0x20, APB2RSTR = 0x24, AHB1ENR = 0x30, AHB2ENR = 0x34,
    AHB3ENR = 0x38, APB1ENR = 0x40, APB2ENR = 0x44, AHB1LPENR = 0x50, AHB2LPENR = 0x54,
    AHB3LPENR = 0x58, APB1LPENR = 0x60, APB2LPENR = 0x64, BDCR = 0x70, CSR = 0x74,
    SSCGR = 0x80, PLLI2SCFGR = 0x84,
  };

  Rcc(Board& board, bool crystal);

  uint64_t sysclk() const;
  uint64_t hclk() const { return sysclk() >> ahbShift(); }
  uint64_t pclk1() const { return hclk() / apbDivider(10); }
  uint64_t pclk2() const { return hclk() / apbDivider(13); }
  uint64_t pll48() const;  // 0 while the PLL is not locked
  bool hseReady() const { return hseReady_; }
  bool pllReady() const { return pllReady_; }
  bool clockEnabled(uint32_t enrOffset, uint32_t mask) const { return (at(enrOffset) & mask) == mask; }
  // Told the bits of a peripheral reset register (AHB1RSTR...APB2RSTR) that a write sets.
  void onPeripheralReset(std::function<void(uint32_t rstrOffset, uint32_t bits)> fn) { resetHook_ = std::move(fn); }

 private:
  static std::vector<Register> rows(Rcc& self);
  uint32_t crRead(uint32_t stored);
  void crWritten(uint32_t old);
  void switchClock();
  unsigned ahbShift() const;
  uint32_t apbDivider(unsigned shift) const;
  uint64_t pllOut(unsigned pDividerCode) const;
  void clocksChanged();

  Board& board_;
  bool crystal_;
  bool hseReady_ = false, pllReady_ = false;
  EventQueue::Id hseEvent_ = 0, pllEvent_ = 0;
  uint32_t sws_ = 0;
  std::function<void(uint32_t, uint32_t)> resetHook_;  // clock actually driving the system (0 HSI, 1 HSE, 2 PLL)
};

}  // namespace sim
