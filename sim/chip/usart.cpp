/*
 * Models a serial port at the level of whole frames: register accesses change the status flags,
 * and a scheduled event marks the end of each frame sent. A data write fills tdr_, startFrame()
 * moves it to shift_ and schedules frameDone(), which hands the frame to the line and starts the
 * next one if tdr_ was filled meanwhile. Arriving bytes come in whole through receive(). Both
 * directions share SR, so a path that changes a flag or an enable bit has to end in updateLine(),
 * or the interrupt request goes stale.
 */
#include "sim/chip/usart.h"

#include <algorithm>

#include "sim/wires/line_edges.h"

namespace sim {

namespace {
// Bits of CR1 up to OVER8, then of CR2, then of CR3. LBDIE and DMAR have the same value as TCIE,
// so each mask is valid for its own register alone.
constexpr uint32_t RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5, TCIE = 1u << 6;
constexpr uint32_t TXEIE = 1u << 7, PEIE = 1u << 8, PS = 1u << 9, PCE = 1u << 10, M = 1u << 12;
constexpr uint32_t UE = 1u << 13, OVER8 = 1u << 15;
constexpr uint32_t LBDIE = 1u << 6, STOP_SHIFT = 12;
constexpr uint32_t EIE = 1u << 0, DMAR = 1u << 6, CTSIE = 1u << 10;
constexpr uint32_t kClearedByZero = Usart::RXNE | Usart::TC | Usart::LBD | Usart::CTS;
constexpr uint32_t kErrors = Usart::PE | Usart::FE | Usart::NF | Usart::ORE | Usart::IDLE;
constexpr unsigned kMinBitCycles = 16;             // USARTDIV below 1 does not work
// Counted in half bits so that 0.5 and 1.5 stop bits stay whole numbers: STOP = 3 gives 3 halves,
// which is 1.5 bits.
constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // CR2 STOP: 1, 0.5, 2, 1.5 stop bits
// A received frame is drawn when it has arrived: up to 12 bits at 9600 baud in place.
constexpr Femtos kRxLookback = 12 * kFsPerSecond / 9600;

void reportFrame(Probe& line, Femtos t0, Femtos length, uint16_t data, const FrameFormat& f) {
  Edges edges;
  uartFrame(edges, t0, length, data, f);
  for (const auto& e : edges) line.report(e.at, e.value);
}
}  // namespace

// Runs while the base class is being constructed, before the members of `u` exist. The callbacks
// may therefore hold the reference, but nothing here may read or write a member through it.
std::vector<Register> Usart::rows(Usart& u) {
  auto control = [&u](uint32_t, uint32_t, uint32_t) { u.crWritten(); };
  Register sr = readOnlyRow("SR", SR, TXE | TC);
  sr.clearOnZero = kClearedByZero;
  sr.onRead = [&u](uint32_t v) { u.srRead(v); };
  sr.onWrite = [&u](uint32_t, uint32_t, uint32_t) { u.updateLine(); };
  Register dr{"DR", DR, 0, 0x1FF};
  // DR is two registers behind one address: reads show the received rdr_, while writes go to tdr_
  // through drWritten(), so a written value is not read back.
  dr.shows = [&u](uint32_t) { return uint32_t(u.rdr_); };
  dr.onRead = [&u](uint32_t) { u.drRead(); };
  dr.onWrite = [&u](uint32_t, uint32_t w, uint32_t) { u.drWritten(w); };
  return {
      sr,
      dr,
      {"BRR", BRR, 0, 0xFFFF},
      {"CR1", CR1, 0, 0xBFFF, nullptr, control},
      {"CR2", CR2, 0, 0x7F6F, nullptr, control},
      {"CR3", CR3, 0, 0x0FFF, nullptr, control},
      {"GTPR", GTPR, 0, 0xFFFF},
  };
}

Usart::Usart(Board& board, const Rcc& rcc, BusKind bus, int irq, const char* name,
             const char* group)
    : RegisterFile(name, 0x400, rows(*this)),
      board_(board),
      rcc_(rcc),
      bus_(bus),
      line_(board, irq),
      tx_(board, group, "tx", 1, 1),
      rx_(board, group, "rx", 1, 1) {
  rx_.setLookback(kRxLookback);
  frameKind_ =
      board.events().kind(std::string(group) + ".frame", [this](uint64_t) { frameDone(); });
}

// The wiring is left out: serial_, txWired_ and rxWired_ belong to the board's setup, not to the
// chip's state.
void Usart::state(StateArchive& a) {
  RegisterFile::state(a);
  a(line_, tdr_, shift_, shifting_, sending_.baud, sending_.dataBits, sending_.parity,
    sending_.stopHalves, statusReadBeforeWrite_, overruns_, unheard_, taken_, poll_, rdr_,
    errorsSeen_, receiverWasEnabled_, tx_, rx_);
}

bool Usart::transmitterEnabled() const { return (at(CR1) & (UE | TE)) == (UE | TE); }
bool Usart::receiverEnabled() const { return (at(CR1) & (UE | RE)) == (UE | RE); }

// --- status and data registers

void Usart::srRead(uint32_t v) {
  statusReadBeforeWrite_ = true;
  // Remembered so that the next data read clears just the flags the firmware has seen; an error
  // raised between the two reads stays set.
  errorsSeen_ = v & kErrors;
  // Polled while a frame is on the wire: nothing here changes before the next event, so the
  // clock may go straight there instead of through thousands of reads.
  if (poll_.follows(board_) && shifting_ && (v & (TC | TXE)) != (TC | TXE))
    board_.idleToNextEvent();
}

void Usart::drRead() {
  // A read with RXNE clear returns the old byte again and is not counted as taken.
  if (sr() & RXNE) ++taken_;
  sr() &= ~(RXNE | errorsSeen_);
  errorsSeen_ = 0;
  updateLine();
}

void Usart::drWritten(uint32_t written) {
  // Writing data without a status read first leaves TC set, even though a new frame starts. The
  // flag is used up here, so the next write needs its own status read.
  if (statusReadBeforeWrite_) sr() &= ~TC;
  statusReadBeforeWrite_ = false;
  tdr_ = uint16_t(written & 0x1FF);  // a byte still waiting in TDR is overwritten, as on the chip
  sr() &= ~TXE;
  // With a frame still shifting, the byte waits for frameDone(); with the transmitter off, it
  // waits for crWritten().
  if (transmitterEnabled() && !shifting_) startFrame();
  updateLine();
}

void Usart::crWritten() {
  if (transmitterEnabled() && tdrFull() && !shifting_) startFrame();
  bool rx = receiverEnabled();
  // The line is told just on the change from off to on, so later control writes with the receiver
  // still enabled do not repeat the call.
  if (rx && !receiverWasEnabled_ && serial_) serial_->receiverOn();
  receiverWasEnabled_ = rx;
  updateLine();
}

// --- timing and frame format

unsigned Usart::bitCycles() const {
  // BRR holds USARTDIV x 16; with OVER8 its fraction is 3 bits, in eighths.
  uint32_t brr = at(BRR);
  // With OVER8, BRR = 0x1A3 gives 26 * 8 + 3 = 211 cycles; without it, the same value is 419
  // cycles.
  return (at(CR1) & OVER8) ? (brr >> 4) * 8 + (brr & 7) : brr;
}

double Usart::baud() const {
  unsigned cycles = bitCycles();
  if (cycles < kMinBitCycles) return 0;
  return double(rcc_.busClock(bus_)) / cycles;
}

Femtos Usart::frameTime() const {
  uint32_t cr1 = at(CR1);
  // The divider is clamped here, whereas baud() returns 0, so that a BRR left at 0 still gives a
  // frame some length and its end event lies after its start.
  unsigned cycles = std::max(bitCycles(), kMinBitCycles);
  // One start bit, 8 or 9 word bits and the stop bits, in halves: 8 bits with 1 stop bit make 2 +
  // 16 + 2 = 20. Parity needs no term, since it takes the word's last bit.
  unsigned halves = 2 + ((cr1 & M) ? 18 : 16) + kStopHalves[(at(CR2) >> STOP_SHIFT) & 3];
  uint64_t pclk = rcc_.busClock(bus_);
  // The product can pass 64 bits because a second holds so many femtoseconds, hence the 128-bit
  // intermediate.
  return Femtos((unsigned __int128)halves * cycles * kFsPerSecond / (2 * pclk));
}

FrameFormat Usart::format() const {
  uint32_t cr1 = at(CR1);
  FrameFormat f;
  f.baud = baud();
  // Parity comes out of the word length: M with PCE leaves 8 data bits, and PCE alone leaves 7.
  f.dataBits = ((cr1 & M) ? 9 : 8) - ((cr1 & PCE) ? 1 : 0);
  f.parity = (cr1 & PCE) ? ((cr1 & PS) ? 'O' : 'E') : 'N';
  f.stopHalves = kStopHalves[(at(CR2) >> STOP_SHIFT) & 3];
  return f;
}

// --- transmitter

void Usart::startFrame() {
  // Emptying TDR sets TXE at once, so the firmware can queue the next byte while this one is on
  // the wire.
  shift_ = tdr_;
  sr() |= TXE;
  shifting_ = true;
  // Kept for the whole frame: frameDone() reports this format even if the firmware rewrites BRR or
  // CR1 meanwhile.
  sending_ = format();
  Femtos length = frameTime();
  if (tx_.listened() && (!txWired_ || txWired_()))
    reportFrame(tx_, board_.now(), length, shift_, sending_);
  board_.events().schedule(board_.now() + length, frameKind_);
}

void Usart::frameDone() {
  // Cleared first, because startFrame() below sets it again when a byte is waiting.
  shifting_ = false;
  if (serial_ && (!txWired_ || txWired_())) serial_->frameSent(shift_, sending_);
  if (tdrFull()) {
    // Frames follow each other without a gap, and TC stays untouched between them. If the
    // transmitter was turned off, the byte stays in TDR and neither a frame nor TC follows.
    if (transmitterEnabled()) startFrame();
  } else {
    sr() |= TC;
  }
  updateLine();
}

void Usart::finishTransmission() {
  while (shifting_) frameDone();
}

// --- receiver

void Usart::receive(uint8_t byte, const FrameFormat& sent) {
  // Drawn before the receiver is checked, so the probe shows frames on the pin that the port does
  // not hear. The frame ends now, so its edges start one frame length back, but not before time 0.
  if (rx_.listened() && sent.baud > 0) {
    Femtos length = Femtos(frameHalves(sent) * double(kFsPerSecond) / (2 * sent.baud));
    Femtos now = board_.now();
    reportFrame(rx_, now > length ? now - length : 0, length, byte, sent);
  }
  if (!receiverEnabled() || (rxWired_ && !rxWired_())) {  // nobody listens: lost
    ++unheard_;
    return;
  }
  if (sr() & RXNE) {
    // The older byte in rdr_ is kept and the new one is dropped.
    sr() |= ORE;  // the data register still holds the previous byte
    ++overruns_;
  } else {
    rdr_ = byte;
    sr() |= RXNE;
  }
  // A format mismatch does not stop delivery: the byte is in DR as sent, with FE beside it.
  if (!framesAgree(format(), sent)) sr() |= FE;  // the port samples the frame wrongly
  updateLine();
}

// --- interrupt request

void Usart::updateLine() {
  uint32_t s = at(SR), c1 = at(CR1), c2 = at(CR2), c3 = at(CR3);
  // The request is a level worked out afresh from flags and enables, so it drops once the last
  // enabled cause is cleared. RXNEIE also covers ORE; FE, NF and ORE under EIE need DMAR as well.
  bool level = ((c1 & RXNEIE) && (s & (RXNE | ORE))) || ((c1 & TXEIE) && (s & TXE)) ||
               ((c1 & TCIE) && (s & TC)) || ((c1 & IDLEIE) && (s & IDLE)) ||
               ((c1 & PEIE) && (s & PE)) || ((c2 & LBDIE) && (s & LBD)) ||
               ((c3 & CTSIE) && (s & CTS)) || ((c3 & EIE) && (c3 & DMAR) && (s & (FE | NF | ORE)));
  line_.drive(level);
}

}  // namespace sim
