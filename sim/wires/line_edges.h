#pragma once
#include <cstdint>
#include <vector>

#include "sim/core/time.h"
#include "sim/wires/sd_bus.h"
#include "sim/wires/serial_line.h"

namespace sim {

// What a token puts on its wires, edge by edge, for a model to report on its probes. Each
// encoder appends in time order; `line` indexes the wires of its bus as the enums below name
// them. An edge may repeat the level a wire already has.
struct Edge {
  Femtos at;
  uint8_t line;
  uint32_t value;
  template <class Archive>
  void state(Archive& a) {
    a(at, line, value);
  }
};
using Edges = std::vector<Edge>;

// Drops the edges after `until` (a token cut short by a reset).
void cutAfter(Edges& edges, Femtos until);

// Half bit times in a frame: start bit, data bits, parity bit, stop bits.
inline unsigned frameHalves(const FrameFormat& f) {
  return 2 * (1 + unsigned(f.dataBits) + (f.parity != 'N' ? 1 : 0)) + f.stopHalves;
}

// One asynchronous frame on one wire from `t0`, `length` long: start bit, the data bits least
// significant first, the parity bit, then the stop bit(s) high.
void uartFrame(Edges& out, Femtos t0, Femtos length, uint16_t data, const FrameFormat& format);

// One SPI frame of `bits` clocks, `length` long from `t0`, both directions. With CPHA clear a
// bit is on the data wires before its first clock edge and changes on the second; with CPHA
// set it changes on the first. The clock rests at CPOL.
enum SpiWire : uint8_t { SpiSck, SpiMosi, SpiMiso };
struct SpiMode {
  bool cpol = false, cpha = false, lsbFirst = false;
  unsigned bits = 8;
};
void spiFrame(Edges& out, Femtos t0, Femtos length, uint16_t mosi, uint16_t miso, SpiMode mode);

// The SD bus, clock by clock: each card clock falls at its start, when the wires take its bit,
// and rises half a period later, when the receiver samples them. The clock is shown only while
// a token or the gap inside a transaction is on the bus; between transactions it rests low.
enum SdWire : uint8_t { SdCk, SdCmd, SdD0, SdD1, SdD2, SdD3 };
class SdBits {
 public:
  // The first clock starts at `t0`; `hz` is the card clock.
  SdBits(Edges& out, Femtos t0, uint64_t hz) : out_(out), t0_(t0), hz_(hz) {}
  // The start of clock `k` from t0.
  Femtos at(uint64_t k) const { return t0_ + Femtos((unsigned __int128)k * kFsPerSecond / hz_); }
  uint64_t clocks() const { return n_; }
  // `clocks` clocks with the wires as they are.
  void idle(uint64_t clocks);
  // A clock pulse in the first half of the next clock, the wires as they are: the next bit
  // then changes halfway and is sampled where it would be.
  void idlePulse();
  // `bits` bits on CMD, most significant first, from bytes[0].
  void cmdBits(const uint8_t* bytes, unsigned bits);
  // A command token: start, transmission bit, index, argument, CRC7, end bit.
  void command(uint8_t index, uint32_t argument);
  void response(const SdResponse& r) { cmdBits(r.bytes, r.length * 8u); }
  // A data block on 1 or 4 lines: start bit, data, each line's CRC16, end bit.
  void dataBlock(const uint8_t* data, unsigned n, unsigned lines, const uint16_t crc[4]);
  // The card's CRC status token on D0 after a written block (start, 3 status bits, end bit).
  void crcStatus(SdWriteAnswer::Status status);
  // A wire's level from the start of the next clock on, with no clock of its own (the card's
  // busy on D0, released later).
  void level(SdWire wire, uint32_t value);
  // The clock stops: low from the end of the last clock.
  void stop();

 private:
  void clock(const uint32_t* values, unsigned first, unsigned count);
  bool pulse_ = false;
  Edges& out_;
  Femtos t0_;
  uint64_t hz_;
  uint64_t n_ = 0;
};

// One access of the external memory controller on an asynchronous SRAM-like bank, from `t0`
// with HCLK periods of `hclk`: chip select and address for ADDSET+1 cycles (and ADDHLD+1 in
// mode D), then the data phase of DATAST+1 cycles with the strobe low for DATAST of them;
// the data wires carry the written word (or the device's answer) in the data phase and float
// otherwise.
enum FsmcWire : uint8_t { FsmcNe, FsmcNoe, FsmcNwe, FsmcA, FsmcD };
struct FsmcTiming {
  unsigned addset = 15, addhld = 15, datast = 255;
  bool modeD = false;
  // Cycles of one access: what the bus charges.
  unsigned cycles() const { return addset + 1 + (modeD ? addhld + 1 : 0) + datast + 1; }
};
void fsmcAccess(Edges& out, Femtos t0, Femtos hclk, const FsmcTiming& timing, bool write,
                bool address, uint16_t data);

}  // namespace sim
