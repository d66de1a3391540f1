/*
 * Models the streams' registers and moves their data at the moment a peripheral offers or asks for
 * it. A request passes through the same steps in either direction: check that the stream serves
 * it, cap the size, resolve the memory address, copy, count the items off, finish if none are
 * left, then recompute the interrupt lines. Register writes arrive through the row callbacks,
 * which run after the new value is stored and so repair or act on it. A trial runs the same path
 * with its outside effects held back.
 */
#include "sim/chip/dma.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kCrBits = 0x0FEFFFFF;
// Bits the reference manual protects while the stream is enabled.
constexpr uint32_t kCrProtected = 0x0FEFFFE0;
constexpr uint32_t kFcrBits = 0x87, kFcrReset = 0x21;  // FS reads 100: FIFO empty
// The five flags of one stream are 0x3D before shifting; at shifts 0, 6, 16 and 22 they combine to
// this mask, the same for LISR and HISR.
constexpr uint32_t kIsrBits = 0x0F7D0F7D;
}  // namespace

std::vector<Register> Dma::rows(Dma& d) {
  std::vector<Register> r;
  auto isr = [&d](uint32_t offset) { return [&d, offset](uint32_t v) { d.isrRead(offset, v); }; };
  // A one written to LIFCR or HIFCR clears that flag in the matching status register. The lines
  // are recomputed at once, so an interrupt drops as soon as its last enabled flag is gone.
  auto clear = [&d](uint32_t isrOffset) {
    return [&d, isrOffset](uint32_t, uint32_t w, uint32_t) {
      d.at(isrOffset) &= ~(w & kIsrBits);
      d.updateLines();
    };
  };
  Register lisr = readOnlyRow("LISR", LISR), hisr = readOnlyRow("HISR", HISR);
  lisr.onRead = isr(LISR);
  hisr.onRead = isr(HISR);
  Register lifcr = writeOnlyRow("LIFCR", LIFCR, kIsrBits),
           hifcr = writeOnlyRow("HIFCR", HIFCR, kIsrBits);
  lifcr.onWrite = clear(LISR);
  hifcr.onWrite = clear(HISR);
  r.insert(r.end(), {lisr, hisr, lifcr, hifcr});

  static const char* const names[8][6] = {
#define STREAM(n) \
  {"S" #n "CR", "S" #n "NDTR", "S" #n "PAR", "S" #n "M0AR", "S" #n "M1AR", "S" #n "FCR"}
      STREAM(0), STREAM(1), STREAM(2), STREAM(3), STREAM(4), STREAM(5), STREAM(6), STREAM(7),
#undef STREAM
  };
  for (unsigned n = 0; n < 8; ++n) {
    uint32_t base = streamOffset(n);
    // Configuration registers keep their value while the stream runs.
    auto locked = [&d, n, base](uint32_t reg, uint32_t keep) {
      // The write has already been stored, so a running stream gets the `keep` bits of the old
      // value put back; bits outside `keep` take the new value.
      return [&d, n, base, reg, keep](uint32_t old, uint32_t, uint32_t) {
        if (d.cr(n) & EN) d.at(base + reg) = (d.at(base + reg) & ~keep) | (old & keep);
      };
    };
    r.push_back({names[n][0], base + SxCR, 0, kCrBits, nullptr,
                 [&d, n](uint32_t old, uint32_t, uint32_t) { d.crWritten(n, old); }});
    r.push_back({names[n][1], base + SxNDTR, 0, 0xFFFF, nullptr, locked(SxNDTR, 0xFFFF)});
    r.push_back({names[n][2], base + SxPAR, 0, 0xFFFFFFFF, nullptr, locked(SxPAR, 0xFFFFFFFF)});
    r.push_back({names[n][3], base + SxM0AR, 0, 0xFFFFFFFF, nullptr, locked(SxM0AR, 0xFFFFFFFF)});
    r.push_back({names[n][4], base + SxM1AR, 0, 0xFFFFFFFF, nullptr, locked(SxM1AR, 0xFFFFFFFF)});
    // Only the low three bits are locked, so FEIE can still be switched while the stream runs.
    r.push_back({names[n][5], base + SxFCR, kFcrReset, kFcrBits, nullptr, locked(SxFCR, 0x07)});
  }
  return r;
}

Dma::Dma(Board& board, const Rcc& rcc, const char* name, std::span<const int> irqs,
         const RccBits& clock)
    : RegisterFile(name, 0x400, rows(*this)), board_(board), rcc_(rcc), clock_(clock) {
  for (int irq : irqs) lines_.emplace_back(board, irq);
}

void Dma::state(StateArchive& a) {
  RegisterFile::state(a);
  a(streams_);
  for (IrqLine& line : lines_) a(line);
  a(poll_);
}

// The callbacks come last, when all eight streams are already reset, so a peripheral that looks at
// any stream from its callback sees the final state.
void Dma::peripheralReset() {
  reset();
  for (Stream& s : streams_) s.moved = s.items = 0;
  updateLines();
  for (Stream& s : streams_)
    if (s.changed) s.changed();
}

// Streams 0-3 live in LISR and 4-7 in HISR with the same shifts: stream 5 is found in HISR at
// shift 6.
uint32_t Dma::flags(unsigned n) const { return (at(n < 4 ? LISR : HISR) >> flagShift(n)) & 0x3D; }

void Dma::setFlags(unsigned n, uint32_t f) { at(n < 4 ? LISR : HISR) |= f << flagShift(n); }

void Dma::isrRead(uint32_t, uint32_t v) {
  // Polled while a transfer runs: nothing here changes before the next event.
  if (!poll_.spinning(board_, v)) return;
  // Skipping ahead is allowed only while some stream is enabled; otherwise the poll does not wait
  // on a transfer and time runs on normally.
  bool running = false;
  for (unsigned s = 0; s < 8; ++s) running |= (cr(s) & EN) != 0;
  if (running) board_.idleToNextEvent();
}

void Dma::crWritten(unsigned n, uint32_t old) {
  uint32_t& c = reg(n, SxCR);
  // If the stream was enabled before this write, only the low five bits, EN and four interrupt
  // enables, take the new value. This holds for the write that clears EN too: a new configuration
  // needs a second write.
  if (old & EN) c = (c & ~kCrProtected) | (old & kCrProtected);
  Stream& s = streams_[n];
  if ((c & EN) && !(old & EN)) {
    s.moved = 0;
    if (c & PFCTRL) reg(n, SxNDTR) = 0xFFFF;
    s.items = reg(n, SxNDTR);
    // The whole copy happens inside this register write, so EN already reads 0 when the firmware
    // looks again.
    if (Direction((c >> DIR_SHIFT) & 3) == Direction::MemoryToMemory) {
      memoryToMemory(n);
    } else if ((c & PFCTRL) == 0 && reg(n, SxNDTR) == 0) {
      c &= ~EN;  // nothing to transfer
    }
  } else if (!(c & EN) && (old & EN)) {
    setFlags(n, TCIF);  // stopped by software: the FIFO is flushed, the transfer is complete
  }
  updateLines();
  // `c` refers to the stored register, so this compares the final EN with the old one. A stream
  // that was enabled and finished within this write shows no change, and its peripheral is not
  // called.
  if (((c ^ old) & EN) && s.changed) s.changed();
}

bool Dma::serves(unsigned n, unsigned channel, Direction dir) const {
  uint32_t c = cr(n);
  return (c & EN) && ((c >> CHSEL_SHIFT) & 7) == channel &&
         Direction((c >> DIR_SHIFT) & 3) == dir && clocked();
}

// Without PFCTRL a request cannot run past the items left: NDTR 3 with 2-byte items caps it at 6
// bytes. The caller must look at the returned count and offer the rest again, which in circular
// mode goes to the next round.
uint32_t Dma::limit(unsigned n, uint32_t bytes) const {
  uint32_t c = cr(n);
  if (c & PFCTRL) return bytes;
  uint32_t psize = 1u << ((c >> PSIZE_SHIFT) & 3);
  uint64_t left = uint64_t(at(streamOffset(n) + SxNDTR)) * psize;
  return bytes < left ? bytes : uint32_t(left);
}

uint8_t* Dma::memorySpan(unsigned n, uint32_t bytes, bool write) {
  uint32_t c = cr(n);
  // CT picks the second memory address only in double buffer mode; otherwise M0AR is used whatever
  // CT holds.
  uint32_t addr = at(streamOffset(n) + ((c & DBM) && (c & CT) ? SxM1AR : SxM0AR));
  if (c & MINC) addr += streams_[n].moved;
  uint8_t* p =
      board_.memory().span(addr, (c & MINC) ? bytes : msize(n), {name().c_str(), int(n), write});
  if (!p) {
    setFlags(n, TEIF);
    stop(n);
    updateLines();
  }
  return p;
}

// NDTR counts items of the peripheral's size while `moved` counts bytes, because the memory
// address advances in bytes.
bool Dma::count(unsigned n, uint32_t bytes) {
  uint32_t c = cr(n);
  uint32_t psize = 1u << ((c >> PSIZE_SHIFT) & 3);
  uint32_t& ndtr = reg(n, SxNDTR);
  uint32_t before = ndtr;
  ndtr = (ndtr - bytes / psize) & 0xFFFF;
  streams_[n].moved += bytes;
  if (c & PFCTRL) return false;
  uint32_t half = streams_[n].items / 2;
  // Tests for crossing the half, not for hitting it, since one request may move many items: with 8
  // items, going from 6 to 3 passes 4 and sets HTIF once.
  if (before > half && ndtr <= half) setFlags(n, HTIF);
  return ndtr == 0;
}

// During a trial the peripheral is not told, as the stream will be enabled again when the trial
// ends.
void Dma::stop(unsigned n) {
  reg(n, SxCR) &= ~EN;
  if (streams_[n].changed && !trial_) streams_[n].changed();
}

void Dma::finish(unsigned n) {
  setFlags(n, TCIF);
  uint32_t& c = reg(n, SxCR);
  // The stream stays enabled here, so `changed` is not called. `items` holds the count latched at
  // enable, and clearing `moved` brings the address back to the start of the buffer.
  if ((c & (CIRC | DBM)) && !(c & PFCTRL)) {
    // Circular: start over; double buffer: the other memory target.
    reg(n, SxNDTR) = streams_[n].items;
    streams_[n].moved = 0;
    if (c & DBM) c ^= CT;
    return;
  }
  stop(n);
}

uint32_t Dma::toMemory(unsigned n, unsigned channel, const uint8_t* data, uint32_t bytes) {
  if (!serves(n, channel, Direction::PeripheralToMemory)) return 0;
  uint32_t take = limit(n, bytes);
  uint8_t* dst = memorySpan(n, take, true);
  if (!dst) return 0;
  uint32_t size = msize(n);
  // Only the copy is skipped in a trial; the counting below still runs, so later requests in the
  // same trial see the right remainder.
  if (trial_) {
    // nothing reaches memory
  } else if (cr(n) & MINC) {
    std::memcpy(dst, data, take);
  } else if (take >= size) {
    // With 8 bytes taken and 2-byte items, bytes 6 and 7 are what remains at the address.
    std::memcpy(dst, data + take - size, size);  // every item lands on the same address
  }
  if (count(n, take)) finish(n);
  updateLines();
  return take;
}

uint32_t Dma::fromMemory(unsigned n, unsigned channel, uint8_t* data, uint32_t bytes) {
  if (!serves(n, channel, Direction::MemoryToPeripheral)) return 0;
  uint32_t take = limit(n, bytes);
  const uint8_t* src = memorySpan(n, take, false);
  if (!src) return 0;
  uint32_t size = msize(n);
  // Without MINC the span covers a single item, which is repeated to fill the request.
  if (cr(n) & MINC)
    std::memcpy(data, src, take);
  else
    for (uint32_t i = 0; i < take; ++i) data[i] = src[i % size];
  if (count(n, take)) finish(n);
  updateLines();
  return take;
}

void Dma::lastData(unsigned n, unsigned channel) {
  uint32_t c = cr(n);
  // Does nothing unless the peripheral is the flow controller; otherwise NDTR alone decides when
  // the transfer ends.
  if (!(c & EN) || !(c & PFCTRL) || ((c >> CHSEL_SHIFT) & 7) != channel) return;
  setFlags(n, TCIF);
  stop(n);
  updateLines();
}

// PAR is the source and M0AR the destination, both stepped by the peripheral size. EN is cleared
// directly and the lines are left alone, because crWritten, the caller, updates them afterwards.
void Dma::memoryToMemory(unsigned n) {
  uint32_t c = cr(n);
  uint32_t psize = 1u << ((c >> PSIZE_SHIFT) & 3);
  uint32_t bytes = reg(n, SxNDTR) * psize;
  uint32_t from = reg(n, SxPAR);
  const uint8_t* src =
      board_.memory().span(from, (c & PINC) ? bytes : psize, {name().c_str(), int(n), false});
  uint8_t* dst =
      board_.memory().span(reg(n, SxM0AR), (c & MINC) ? bytes : psize, {name().c_str(), int(n)});
  // With the clock off nothing moves and no error flag is set; the stream just drops its enable.
  if (!src || !dst || !clocked()) {
    if (clocked()) setFlags(n, TEIF);
    reg(n, SxCR) &= ~EN;
    return;
  }
  // Copying item by item makes the fixed addresses work: a source without PINC fills the
  // destination, and a destination without MINC keeps the last item.
  for (uint32_t i = 0; i < bytes; i += psize)
    std::memmove(dst + ((c & MINC) ? i : 0), src + ((c & PINC) ? i : 0), psize);
  reg(n, SxNDTR) = 0;
  setFlags(n, TCIF);
  reg(n, SxCR) &= ~EN;
}

void Dma::updateLines() {
  // A trial leaves the lines as they were, which matches the registers again once those are
  // restored.
  if (trial_) return;
  for (unsigned n = 0; n < 8; ++n) {
    uint32_t f = flags(n), c = cr(n);
    bool level = ((f & TCIF) && (c & TCIE)) || ((f & HTIF) && (c & HTIE)) ||
                 ((f & TEIF) && (c & TEIE)) || ((f & DMEIF) && (c & DMEIE)) ||
                 ((f & FEIF) && (at(streamOffset(n) + SxFCR) & FEIE));
    // Each line is a level, high while any flag has its enable set, so it must be recomputed after
    // every change of flags or enables. FEIE sits in SxFCR, the others in SxCR.
    lines_[n].drive(level);
  }
}

}  // namespace sim
