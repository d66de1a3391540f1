/*
 * Turns UART, SPI, SD and memory-controller tokens into timed level changes appended to the
 * caller's list. The free functions place one frame or access from a given start time. SdBits
 * instead keeps a running clock count, so its calls follow one another on the bus in the order
 * they are made, and its tokens all go out through clock(), which alone advances that count.
 */
#include "sim/wires/line_edges.h"

#include <algorithm>

#include "sim/core/probe.h"
#include "sim/wires/sd_crc.h"

namespace sim {

namespace {

// The moment `part` of `whole` equal parts of `length` have passed since `t0`, exact over
// long tokens.
Femtos share(Femtos t0, Femtos length, uint64_t part, uint64_t whole) {
  // Multiplying before dividing rounds each moment once: a length of 10 in 3 parts gives 3, 6 and
  // 10, so the last part ends exactly on the length. The 128-bit product leaves room for long
  // tokens.
  return t0 + Femtos((unsigned __int128)length * part / whole);
}

}  // namespace

// An edge exactly at `until` stays, and the kept edges keep their order.
void cutAfter(Edges& edges, Femtos until) {
  edges.erase(
      std::remove_if(edges.begin(), edges.end(), [until](const Edge& e) { return e.at > until; }),
      edges.end());
}

void uartFrame(Edges& out, Femtos t0, Femtos length, uint16_t data, const FrameFormat& f) {
  bool parity = f.parity != 'N';
  // Counting in halves lets 0.5 and 1.5 stop bits divide evenly. 8N1 gives 20 halves, so the stop
  // bit starts at 18/20 of the length.
  unsigned halves = frameHalves(f);
  unsigned half = 0;
  auto bit = [&](uint32_t v) {
    out.push_back({share(t0, length, half, halves), 0, v});
    half += 2;
  };
  bit(0);
  unsigned ones = 0;
  for (int i = 0; i < f.dataBits; ++i) {
    uint32_t b = (data >> i) & 1;
    ones += b;
    bit(b);
  }
  // With three ones among the data bits, even parity sends 1 and odd parity sends 0.
  if (parity) bit((ones & 1) ^ (f.parity == 'O' ? 1u : 0u));
  // One edge serves any stop length, since the wire stays high until another edge.
  bit(1);
}

void spiFrame(Edges& out, Femtos t0, Femtos length, uint16_t mosi, uint16_t miso, SpiMode m) {
  uint32_t idle = m.cpol, active = !m.cpol;
  auto at = [&](unsigned halfPeriod) { return share(t0, length, halfPeriod, 2 * m.bits); };
  for (unsigned i = 0; i < m.bits; ++i) {
    unsigned shift = m.lsbFirst ? i : m.bits - 1 - i;
    // With CPHA set the bit changes on the clock's first edge, else half a period before it.
    Femtos change = at(2 * i);
    if (m.cpha) out.push_back({change, SpiSck, active});
    out.push_back({change, SpiMosi, uint32_t(mosi >> shift) & 1});
    out.push_back({change, SpiMiso, uint32_t(miso >> shift) & 1});
    if (m.cpha) {
      out.push_back({at(2 * i + 1), SpiSck, idle});
    } else {
      // With 8 bits over a length of 1600, bit 0 is set at 0, the clock goes active at 100 and
      // rests at 200, just when bit 1 is set.
      out.push_back({at(2 * i + 1), SpiSck, active});
      out.push_back({at(2 * i + 2), SpiSck, idle});
    }
  }
}

void SdBits::clock(const uint32_t* values, unsigned first, unsigned count) {
  Femtos start = at(n_), half = (at(n_ + 1) - start) / 2;
  // With a clock period of 400, a pending pulse rises at 0, the fall and the new bits move to 100,
  // and the sampling rise stays at 200.
  if (pulse_) {
    out_.push_back({start, SdCk, 1});
    start += half / 2;
    pulse_ = false;
  }
  out_.push_back({start, SdCk, 0});
  for (unsigned i = 0; i < count; ++i) out_.push_back({start, uint8_t(first + i), values[i]});
  out_.push_back({at(n_) + half, SdCk, 1});
  ++n_;
}

void SdBits::idlePulse() { pulse_ = true; }

void SdBits::idle(uint64_t clocks) {
  for (uint64_t i = 0; i < clocks; ++i) clock(nullptr, 0, 0);
}

void SdBits::cmdBits(const uint8_t* bytes, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    uint32_t b = (bytes[i / 8] >> (7 - i % 8)) & 1;
    clock(&b, SdCmd, 1);
  }
}

void SdBits::command(uint8_t index, uint32_t argument) {
  uint8_t token[6] = {
      uint8_t(0x40 | (index & 0x3F)), uint8_t(argument >> 24), uint8_t(argument >> 16),
      uint8_t(argument >> 8),         uint8_t(argument),       0};
  // The CRC covers the five bytes before it, so it comes last. Command 0 with argument 0 ends in
  // 0x95.
  token[5] = uint8_t(crc7(token, 5) << 1 | 1);
  cmdBits(token, 48);
}

void SdBits::dataBlock(const uint8_t* data, unsigned n, unsigned lines, const uint16_t crc[4]) {
  uint32_t v[4];
  auto all = [&](uint32_t level) {
    std::fill(v, v + 4, level);
    clock(v, SdD0, lines);
  };
  // A 512-byte block takes 1 + 1024 + 16 + 1 = 1042 clocks on four lines and 4114 on one.
  all(0);
  for (unsigned i = 0; i < n; ++i) {
    if (lines == 4) {
      for (unsigned nibble : {unsigned(data[i] >> 4), unsigned(data[i] & 15)}) {
        for (unsigned k = 0; k < 4; ++k) v[k] = (nibble >> k) & 1;
        clock(v, SdD0, 4);
      }
    } else {
      for (int b = 7; b >= 0; --b) {
        v[0] = (data[i] >> b) & 1;
        clock(v, SdD0, 1);
      }
    }
  }
  for (int b = 15; b >= 0; --b) {
    for (unsigned k = 0; k < lines; ++k) v[k] = (crc[k] >> b) & 1;
    clock(v, SdD0, lines);
  }
  all(1);
}

void SdBits::crcStatus(SdWriteAnswer::Status status) {
  // 010 accepted, 101 CRC error, 110 write error
  unsigned code = status == SdWriteAnswer::Accepted ? 2 : status == SdWriteAnswer::CrcError ? 5 : 6;
  uint32_t b = 0;
  clock(&b, SdD0, 1);
  for (int i = 2; i >= 0; --i) {
    b = (code >> i) & 1;
    clock(&b, SdD0, 1);
  }
  b = 1;
  clock(&b, SdD0, 1);
}

void SdBits::level(SdWire wire, uint32_t value) { out_.push_back({at(n_), wire, value}); }

void SdBits::stop() { out_.push_back({at(n_), SdCk, 0}); }

void fsmcAccess(Edges& out, Femtos t0, Femtos hclk, const FsmcTiming& t, bool write, bool address,
                uint16_t data) {
  // The default timing without mode D puts the data phase at cycle 16, the strobe's end at 271 and
  // the access's end at 272, matching FsmcTiming::cycles().
  Femtos data0 = t0 + hclk * (t.addset + 1 + (t.modeD ? t.addhld + 1 : 0));
  Femtos strobeEnd = data0 + hclk * t.datast;
  Femtos end = data0 + hclk * (t.datast + 1);
  out.push_back({t0, FsmcNe, 0});
  out.push_back({t0, FsmcA, address});
  out.push_back({data0, write ? FsmcNwe : FsmcNoe, 0});
  out.push_back({data0, FsmcD, data});
  out.push_back({strobeEnd, write ? FsmcNwe : FsmcNoe, 1});
  out.push_back({end, FsmcNe, 1});
  out.push_back({end, FsmcD, Probe::kFloating});  // the bus floats between accesses
}

}  // namespace sim
