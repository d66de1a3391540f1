#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/board.h"
#include "sim/core/register_file.h"

namespace sim {

// A peripheral's place in RCC: its clock enable bit in the enable register `enr` and its reset
// bit, at the same position, in the reset register `rstr` (offsets in RCC). All zero: the
// peripheral has neither.
struct RccBits {
  uint32_t enr, rstr, mask;
};

// Reset and clock control: oscillators with their start-up, the main PLL, the clock switch
// and the bus prescalers. It tells the board the CPU clock and what APB accesses cost.
class Rcc : public RegisterFile {
 public:
  static constexpr uint64_t kHsiHz = 16'000'000;
  static constexpr uint64_t kHseHz = 8'000'000;  // the board's crystal
  static constexpr Femtos kHseStartup = 50 * kFsPerMicro;
  static constexpr Femtos kPllLock = 100 * kFsPerMicro;

  // Register offsets (reference manual order).
  enum : uint32_t {
    CR = 0x00,
    PLLCFGR = 0x04,
    CFGR = 0x08,
    CIR = 0x0C,
    AHB1RSTR = 0x10,
    AHB2RSTR = 0x14,
    AHB3RSTR = 0x18,
    APB1RSTR = 0x20,
    APB2RSTR = 0x24,
    AHB1ENR = 0x30,
    AHB2ENR = 0x34,
    AHB3ENR = 0x38,
    APB1ENR = 0x40,
    APB2ENR = 0x44,
    AHB1LPENR = 0x50,
    AHB2LPENR = 0x54,
    AHB3LPENR = 0x58,
    APB1LPENR = 0x60,
    APB2LPENR = 0x64,
    BDCR = 0x70,
    CSR = 0x74,
    SSCGR = 0x80,
    PLLI2SCFGR = 0x84,
  };

  // A field of a register: where it lies and how wide it is.
  struct Field {
    unsigned shift, width;
    constexpr uint32_t mask() const { return ((1u << width) - 1) << shift; }
    constexpr uint32_t of(uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr uint32_t value(uint32_t v) const { return (v << shift) & mask(); }
  };
  static constexpr Field PLLM{0, 6}, PLLN{6, 9}, PLLP{16, 2}, PLLSRC{22, 1}, PLLQ{24, 4};
  static constexpr Field SW{0, 2}, SWS{2, 2}, HPRE{4, 4}, PPRE1{10, 3}, PPRE2{13, 3};
  enum Source : uint32_t { Hsi = 0, Hse = 1, Pll = 2 };  // SW and SWS codes

  Rcc(Board& board, bool crystal);

  uint64_t sysclk() const;
  uint64_t hclk() const { return sysclk() >> ahbShift(); }
  uint64_t pclk1() const { return hclk() / apbDivider(PPRE1); }
  uint64_t pclk2() const { return hclk() / apbDivider(PPRE2); }
  // The clock of a peripheral on `bus`: its APB's PCLK, HCLK on the AHB.
  uint64_t busClock(BusKind bus) const {
    return bus == BusKind::Apb1 ? pclk1() : bus == BusKind::Apb2 ? pclk2() : hclk();
  }
  uint64_t pll48() const;  // 0 while the PLL is not locked
  bool hseReady() const { return hse_.ready; }
  bool pllReady() const { return pll_.ready; }
  bool clockEnabled(uint32_t enrOffset, uint32_t mask) const {
    return (at(enrOffset) & mask) == mask;
  }
  bool clockEnabled(const RccBits& bits) const { return clockEnabled(bits.enr, bits.mask); }
  // Told the bits of a peripheral reset register (AHB1RSTR...APB2RSTR) that a write sets.
  void onPeripheralReset(std::function<void(uint32_t rstrOffset, uint32_t bits)> fn) {
    resetHook_ = std::move(fn);
  }
  // Told after every change of the clock tree (source, PLL, prescalers).
  void onClocksChanged(std::function<void()> fn) { clocksHook_ = std::move(fn); }

  // Registers, the oscillators starting and the clock that drives the system. What the clock
  // tree told the board (CPU clock, bus costs) is the board's own state.
  void state(StateArchive& a);

 private:
  // An oscillator or the PLL: ready a start-up time after it is switched on, not ready as soon
  // as it is switched off.
  struct Starter {
    Femtos startup;
    bool ready = false;
    EventQueue::Id event = 0;
    EventQueue::Kind started = 0;  // the start-up's end
    void state(StateArchive& a) { a(ready, event); }
  };

  static std::vector<Register> rows(Rcc& self);
  uint32_t crRead(uint32_t stored);
  void crWritten(uint32_t old);
  // Follows an enable bit that was `wasOn` and is `on` now. It starts only if `starts`.
  void follow(Starter& s, bool wasOn, bool on, bool starts);
  // The start-up has ended: ready if `runs`, its input being there.
  void started(Starter& s, bool runs);
  void switchClock();
  unsigned ahbShift() const;
  uint32_t apbDivider(Field ppre) const;
  uint64_t vco() const;  // 0 while M is 0
  void clocksChanged();

  Board& board_;
  bool crystal_;
  Starter hse_{kHseStartup}, pll_{kPllLock};
  Source sws_ = Hsi;  // the clock actually driving the system
  std::function<void(uint32_t, uint32_t)> resetHook_;
  std::function<void()> clocksHook_;
};

}  // namespace sim
