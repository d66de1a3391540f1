#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "sim/core/board.h"
#include "sim/core/register_file.h"
#include "sim/chip/rcc.h"
#include "sim/chip/irq_line.h"
#include "sim/chip/status_poll.h"

namespace sim {

// A DMA controller with eight streams. Memory is reached only through the board's memory
// port, so the same model serves an emulated CPU. Peripherals are not bus masters here: a
// peripheral with data for a stream hands it over (toMemory / fromMemory) and the stream
// takes what its configuration allows. Data moves at once; board time follows the
// peripheral, whose rate is far below the bus's.
//
// A stream serves a request only when it is enabled, its CHSEL names the peripheral's
// channel and its direction fits. With PFCTRL the peripheral ends the transfer (lastData):
// NDTR is forced to 0xFFFF on enable and only counts. A memory address outside the memory
// port is a transfer error: TEIF, and the stream disables itself.
class Dma : public RegisterFile {
 public:
  enum : uint32_t { LISR = 0x00, HISR = 0x04, LIFCR = 0x08, HIFCR = 0x0C };
  enum : uint32_t {
    SxCR = 0x00,
    SxNDTR = 0x04,
    SxPAR = 0x08,
    SxM0AR = 0x0C,
    SxM1AR = 0x10,
    SxFCR = 0x14
  };
  static constexpr uint32_t streamOffset(unsigned n) { return 0x10 + 0x18 * n; }
  // SxCR
  static constexpr uint32_t EN = 1u << 0, DMEIE = 1u << 1, TEIE = 1u << 2, HTIE = 1u << 3,
                            TCIE = 1u << 4;
  static constexpr uint32_t PFCTRL = 1u << 5, DIR_SHIFT = 6, CIRC = 1u << 8, PINC = 1u << 9,
                            MINC = 1u << 10;
  static constexpr uint32_t PSIZE_SHIFT = 11, MSIZE_SHIFT = 13, DBM = 1u << 18, CT = 1u << 19;
  static constexpr uint32_t CHSEL_SHIFT = 25;
  // SxFCR
  static constexpr uint32_t FEIE = 1u << 7;
  // Flags of one stream, before the stream's shift in LISR/HISR.
  static constexpr uint32_t FEIF = 1u << 0, DMEIF = 1u << 2, TEIF = 1u << 3, HTIF = 1u << 4,
                            TCIF = 1u << 5;
  static constexpr unsigned flagShift(unsigned n) {
    return std::array<unsigned, 4>{0, 6, 16, 22}[n & 3];
  }

  enum class Direction : uint8_t {
    PeripheralToMemory = 0,
    MemoryToPeripheral = 1,
    MemoryToMemory = 2
  };

  // `irqs`: the streams' interrupt lines, stream 0 first; `clock`: its bits in RCC.
  Dma(Board& board, const Rcc& rcc, const char* name, std::span<const int> irqs,
      const RccBits& clock);

  // --- the peripheral's side of a request line
  // Called when the stream is enabled or stops, so that a waiting request can be served.
  void connect(unsigned stream, std::function<void()> changed) {
    streams_[stream].changed = std::move(changed);
  }
  // Whether the stream would take a request of `channel` in direction `dir` now.
  bool serves(unsigned stream, unsigned channel, Direction dir) const;
  // Peripheral data for memory: the stream takes up to `bytes` and returns how many it took.
  uint32_t toMemory(unsigned stream, unsigned channel, const uint8_t* data, uint32_t bytes);
  // Memory data for the peripheral: up to `bytes` into `data`; returns how many were given.
  uint32_t fromMemory(unsigned stream, unsigned channel, uint8_t* data, uint32_t bytes);
  // The flow-controlling peripheral signals its last data: the stream flushes and completes.
  void lastData(unsigned stream, unsigned channel);

  // For a peripheral working out what a catch-up would show: while a trial lives, the streams
  // take and give data as usual but nothing reaches memory and no line or peripheral is told;
  // at its end every register and stream is as it was.
  class Trial;

  uint32_t flags(unsigned stream) const;
  // RCC's DMAxRST: registers to reset values, every stream stopped.
  void peripheralReset();

  // Registers, what each stream has moved of its transfer, the lines and the status poll.
  void state(StateArchive& a);

 private:
  struct Stream {
    uint32_t moved = 0;  // bytes moved on the memory side since enable (or since the last reload)
    uint32_t items = 0;  // NDTR at enable
    std::function<void()> changed;
    void state(StateArchive& a) { a(moved, items); }
  };
  static std::vector<Register> rows(Dma& d);
  uint32_t cr(unsigned n) const { return at(streamOffset(n) + SxCR); }
  uint32_t& reg(unsigned n, uint32_t r) { return at(streamOffset(n) + r); }
  bool clocked() const { return rcc_.clockEnabled(clock_); }
  void isrRead(uint32_t offset, uint32_t shown);
  void crWritten(unsigned n, uint32_t old);
  void setFlags(unsigned n, uint32_t f);
  void finish(unsigned n);  // TCIF and stop, or reload in circular mode
  void stop(unsigned n);
  void memoryToMemory(unsigned n);
  uint32_t msize(unsigned n) const { return 1u << ((cr(n) >> MSIZE_SHIFT) & 3); }
  // Host bytes for the next `bytes` on the memory side (one item without MINC), or nullptr
  // after a transfer error: TEIF, and the stream stops.
  uint8_t* memorySpan(unsigned n, uint32_t bytes, bool write);
  // Counts items off NDTR for `bytes` moved; true when the DMA as flow controller is done.
  bool count(unsigned n, uint32_t bytes);
  uint32_t limit(unsigned n, uint32_t bytes) const;
  void updateLines();

  Board& board_;
  const Rcc& rcc_;
  RccBits clock_;
  std::array<Stream, 8> streams_;
  std::vector<IrqLine> lines_;  // one per stream
  bool trial_ = false;
  StatusPoll poll_;  // on LISR and HISR
};

class Dma::Trial {
 public:
  explicit Trial(Dma& dma) : dma_(dma), registers_(dma.stored()), streams_(dma.streams_) {
    dma_.trial_ = true;
  }
  ~Trial() {
    dma_.restore(registers_);
    dma_.streams_ = streams_;
    dma_.trial_ = false;
  }
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

 private:
  Dma& dma_;
  std::vector<uint32_t> registers_;
  std::array<Stream, 8> streams_;
};

}  // namespace sim
