#pragma once
#include <cstdint>

#include "sim/core/board.h"
#include "sim/chip/clocked_registers.h"
#include "sim/core/probe.h"
#include "sim/wires/line_edges.h"
#include "sim/wires/panel_bus.h"
#include "sim/chip/rcc.h"

namespace sim {

// The external memory controller's NOR/SRAM bank 1: its control registers, and region 4 (chip
// select NE4), where the panel sits as a 16-bit device with its register-select input on the
// address line the board chose.
//
// Region 4 behaves as the chip does where the chip reports an error: an access while the
// FSMC clock is off or the region is disabled (MBKEN clear), and a write while WREN is clear,
// end in a bus error (BusFault, escalated to HardFault). Where the chip would do something the
// panel cannot take - an 8- or 32-bit access, a region set up for an 8-bit memory - the model
// throws std::runtime_error naming the access: that is a firmware bug, not a board state.
// Control registers follow the chip: with the clock off they read 0 and ignore writes.
class Fsmc : public ClockedRegisters {
 public:
  enum : uint32_t {
    BCR1 = 0x00,
    BTR1 = 0x04,
    BCR2 = 0x08,
    BTR2 = 0x0C,
    BCR3 = 0x10,
    BTR3 = 0x14,
    BCR4 = 0x18,
    BTR4 = 0x1C,
    BWTR1 = 0x104,
    BWTR2 = 0x10C,
    BWTR3 = 0x114,
    BWTR4 = 0x11C,
  };
  static constexpr uint32_t MBKEN = 1u << 0, MWID = 3u << 4, MWID_16 = 1u << 4;
  static constexpr uint32_t WREN = 1u << 12, EXTMOD = 1u << 14;

  // `region4Base`: where region 4 is mapped, for naming a refused access.
  Fsmc(Board& board, const Rcc& rcc, const RccBits& clock, uint32_t region4Base);
  // The panel on region 4, its register select on FSMC address line A<line>.
  void attach(PanelBus& panel, unsigned line) {
    panel_ = &panel;
    select_ = 1u << (line + 1);  // with a 16-bit memory, An carries address bit n + 1
  }
  // Region 4 as the bus maps it (the control registers are the model itself).
  BusTarget& region4() { return region4_; }

  // HCLK cycles of one region 4 access under the current timing.
  uint32_t accessCycles() const;

  // Registers, region 4's state and the panel bus's lines (the cost of an access is the
  // board's).
  void state(StateArchive& a);

 private:
  class Region : public BusTarget {
   public:
    explicit Region(Fsmc& fsmc) : fsmc_(fsmc) {}
    uint32_t read(uint32_t offset, unsigned size) override {
      return fsmc_.regionRead(offset, size);
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override {
      fsmc_.regionWrite(offset, size, value);
    }
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override {
      return fsmc_.regionPeek(offset, size);
    }
    bool writeRepeated(uint32_t offset, unsigned size, uint32_t value, uint64_t n) override {
      return fsmc_.regionWriteRepeated(offset, size, value, n);
    }

   private:
    Fsmc& fsmc_;
  };

  static std::vector<Register> rows(Fsmc& f);
  bool readable(unsigned size) const { return size == 2 && usable_ && clocked(); }
  uint32_t regionRead(uint32_t offset, unsigned size) {
    if (!readable(size)) refuse(offset, size, false, 0);
    uint32_t v = !panel_              ? 0xFFFF  // nothing drives the bus
                 : (offset & select_) ? panel_->readData()
                                      : panel_->readCommand();
    if (probed()) reportAccess(false, offset, v);
    return v;
  }
  // Empty where the read would be refused.
  std::optional<uint32_t> regionPeek(uint32_t offset, unsigned size) const {
    if (!readable(size)) return std::nullopt;
    if (!panel_) return 0xFFFF;
    return (offset & select_) ? panel_->peekData() : panel_->peekCommand();
  }
  void regionWrite(uint32_t offset, unsigned size, uint32_t value) {
    if (size != 2 || !writable_ || !clocked()) refuse(offset, size, true, value);
    if (probed()) reportAccess(true, offset, value);
    if (!panel_) return;
    if (offset & select_)
      panel_->writeData(uint16_t(value));
    else
      panel_->writeCommand(uint16_t(value));
  }
  // A fill of the panel's memory: the data path, with nothing drawing the bus's lines.
  bool regionWriteRepeated(uint32_t offset, unsigned size, uint32_t value, uint64_t n) {
    if (size != 2 || !writable_ || !clocked() || probed() || !panel_ || !(offset & select_))
      return false;
    return panel_->writeDataRepeated(uint16_t(value), n);
  }
  [[noreturn]] void refuse(uint32_t offset, unsigned size, bool write, uint32_t value);
  // The bank's timing for a read or a write: BTR4, or BWTR4 for writes in extended mode.
  FsmcTiming timing(bool write) const;
  // The panel bus's lines (fsmc.ne4 ...; a15 is the register select, on A15 on this board):
  // each access drawn with its bank's phases, ending when the bus has charged it.
  bool probed() const {
    return ne_.listened() || noe_.listened() || nwe_.listened() || a15_.listened() || d_.listened();
  }
  void reportAccess(bool write, uint32_t offset, uint32_t value);
  void region4Changed();

  Board& board_;
  PanelBus* panel_ = nullptr;
  uint32_t select_ = 0;  // the offset bit of the panel's register select
  Region region4_;
  uint32_t region4Base_;
  bool usable_ = false;    // enabled and set up for a 16-bit memory
  bool writable_ = false;  // ... and writes enabled
  Probe ne_, noe_, nwe_, a15_, d_;
};

}  // namespace sim
