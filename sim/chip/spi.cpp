#include "sim/chip/spi.h"

namespace sim {

namespace {

uint8_t reversed(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
}  // namespace

std::vector<Register> Spi::rows(Spi& s) {
  Register sr = readOnlyRow("SR", SR, TXE);
  sr.clearOnZero = CRCERR;
  sr.onRead = [&s](uint32_t v) { s.srRead(v); };
  sr.onWrite = [&s](uint32_t, uint32_t, uint32_t) { s.updateLine(); };
  Register dr{"DR", DR, 0, 0xFFFF};
  dr.shows = [&s](uint32_t) { return uint32_t(s.rxBuffer_); };
  dr.onRead = [&s](uint32_t) { s.drRead(); };
  dr.onWrite = [&s](uint32_t, uint32_t w, uint32_t) { s.drWritten(w); };
  return {
      {"CR1", CR1, 0, 0xFFFF, nullptr, [&s](uint32_t, uint32_t, uint32_t) { s.cr1Written(); }},
      {"CR2", CR2, 0, 0x00F7, nullptr, [&s](uint32_t, uint32_t, uint32_t) { s.updateLine(); }},
      sr,
      dr,
      {"CRCPR", CRCPR, 0x0007, 0xFFFF},
      readOnlyRow("RXCRCR", RXCRCR),
      readOnlyRow("TXCRCR", TXCRCR),
      {"I2SCFGR", I2SCFGR, 0, 0x0FBF},
      {"I2SPR", I2SPR, 0x0002, 0x03FF},
  };
}

Spi::Spi(Board& board, const Rcc& rcc, BusKind bus, const RccBits& clock, int irq, const char* name,
         const char* group)
    : ClockedRegisters(name, 0x400, rows(*this), rcc, clock),
      board_(board),
      bus_(bus),
      line_(board, irq),
      sck_(board, group, "sck"),
      mosi_(board, group, "mosi", 1, 1),
      miso_(board, group, "miso", 1, 1),
      nss_(board, group, "nss", 1, 1) {
  frameKind_ =
      board.events().kind(std::string(group) + ".frame", [this](uint64_t) { frameDone(); });
}

void Spi::state(StateArchive& a) {
  RegisterFile::state(a);
  a(line_, selected_, txBuffer_, rxBuffer_, received_, shifting_, frameEvent_, overrunRead_,
    modfSeen_, poll_, sck_, mosi_, miso_, nss_, frameEdges_);
  // Held by a file: an edge's line indexes the three wires reportFrame draws.
  if (a.isLoading())
    for (const Edge& e : frameEdges_)
      if (e.line > 2) throw StateError("an SPI frame edge on no line of the bus");
}

uint64_t Spi::sckHz() const { return rcc_.busClock(bus_) >> (((at(CR1) >> BR_SHIFT) & 7) + 1); }

void Spi::chipSelect(bool level) {
  bool sel = !level;
  if (sel == selected_) return;
  selected_ = sel;
  nss_.report(board_.now(), level);
  if (device_) device_->select(sel);
}

void Spi::peripheralReset() {
  if (shifting_) reportFrame(board_.now());  // the frame stops where it is
  if (frameEvent_) board_.events().cancel(frameEvent_);
  frameEvent_ = 0;
  shifting_ = false;
  txBuffer_ = rxBuffer_ = received_ = 0;
  overrunRead_ = modfSeen_ = false;
  reset();
  sck_.report(board_.now(), 0);  // CPOL is 0 again
  updateLine();
}

// --- registers with side effects

void Spi::srRead(uint32_t v) {
  if (overrunRead_ && (v & OVR)) {
    sr() &= ~OVR;  // the status read that ends the clearing sequence still shows the flag
    overrunRead_ = false;
  }
  modfSeen_ = v & MODF;
  // Polled while a frame is on the wire: nothing here changes before the next event.
  if (poll_.follows(board_) && shifting_ && (v & (RXNE | TXE)) != (RXNE | TXE))
    board_.idleToNextEvent();
  updateLine();
}

void Spi::drRead() {
  sr() &= ~RXNE;
  if (sr() & OVR) overrunRead_ = true;
  updateLine();
}

void Spi::drWritten(uint32_t written) {
  txBuffer_ = uint16_t(written);  // a frame still waiting in the buffer is overwritten
  sr() &= ~TXE;
  if (running() && !shifting_) startFrame();
  updateLine();
}

void Spi::cr1Written() {
  uint32_t& cr1 = at(CR1);
  if (modfSeen_) sr() &= ~MODF;
  modfSeen_ = false;
  // A master whose own slave select reads low loses the bus at once.
  if ((cr1 & MSTR) && (cr1 & SSM) && !(cr1 & SSI)) {
    sr() |= MODF;
    cr1 &= ~(MSTR | SPE);
  }
  if (!shifting_) sck_.report(board_.now(), (cr1 & CPOL) ? 1 : 0);  // the clock rests at CPOL
  if (running() && !(sr() & TXE) && !shifting_) startFrame();
  updateLine();
}

// --- frames on the wire

void Spi::startFrame() {
  bool sixteen = at(CR1) & DFF;
  received_ = shiftThroughDevice(txBuffer_, sixteen);
  sr() |= TXE | BSY;
  shifting_ = true;
  uint64_t clocks = uint64_t(sixteen ? 16 : 8) << (((at(CR1) >> BR_SHIFT) & 7) + 1);  // PCLK cycles
  uint64_t pclk = rcc_.busClock(bus_);
  Femtos length = Femtos((unsigned __int128)clocks * kFsPerSecond / pclk);
  if ((sck_.listened() || mosi_.listened() || miso_.listened()) && (!wired_ || wired_())) {
    uint32_t cr1 = at(CR1);
    SpiMode mode{bool(cr1 & CPOL), bool(cr1 & CPHA), bool(cr1 & LSBFIRST), sixteen ? 16u : 8u};
    frameEdges_.clear();
    spiFrame(frameEdges_, board_.now(), length, txBuffer_, received_, mode);
    for (Probe* p : {&sck_, &mosi_, &miso_}) p->hold(board_.now());
  }
  frameEvent_ = board_.events().schedule(board_.now() + length, frameKind_);
}

// The device sees the frame as it goes out; it is selected or not from its first clock.
uint16_t Spi::shiftThroughDevice(uint16_t frame, bool sixteen) {
  bool reaches = device_ && selected_ && (!wired_ || wired_());
  bool lsbFirst = at(CR1) & LSBFIRST;
  auto one = [&](uint8_t b) -> uint8_t {
    if (!reaches) return 0xFF;  // nothing drives MISO: it idles high
    if (!lsbFirst) return device_->exchange(b);
    return reversed(device_->exchange(reversed(b)));
  };
  if (!sixteen) return one(uint8_t(frame));
  if (lsbFirst) {
    uint8_t lo = one(uint8_t(frame));
    return uint16_t(one(uint8_t(frame >> 8)) << 8 | lo);
  }
  uint8_t hi = one(uint8_t(frame >> 8));
  return uint16_t(hi << 8 | one(uint8_t(frame)));
}

void Spi::reportFrame(Femtos until) {
  if (frameEdges_.empty()) return;
  cutAfter(frameEdges_, until);
  Probe* wires[] = {&sck_, &mosi_, &miso_};
  for (const auto& e : frameEdges_) wires[e.line]->report(e.at, e.value);
  frameEdges_.clear();
  for (Probe* p : wires) p->release();
}

void Spi::frameDone() {
  reportFrame(EventQueue::kNever);
  frameEvent_ = 0;
  shifting_ = false;
  if (sr() & RXNE) {
    sr() |= OVR;  // the previous frame was never read: this one is lost
  } else {
    rxBuffer_ = received_;
    sr() |= RXNE;
  }
  if (!(sr() & TXE) && running())
    startFrame();
  else
    sr() &= ~BSY;
  updateLine();
}

void Spi::updateLine() {
  uint32_t s = at(SR), c2 = at(CR2);
  bool level = ((c2 & RXNEIE) && (s & RXNE)) || ((c2 & TXEIE) && (s & TXE)) ||
               ((c2 & ERRIE) && (s & (OVR | MODF | CRCERR)));
  line_.drive(level);
}

}  // namespace sim
