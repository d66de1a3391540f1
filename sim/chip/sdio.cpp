#include "sim/chip/sdio.h"

#include <algorithm>

#include "sim/wires/sd_crc.h"

namespace sim {

namespace {
constexpr uint32_t kCommandBits = 48;
constexpr uint32_t kNac = 2;   // card clocks between a read's end bit and the next start bit
constexpr uint32_t kNcrc = 2;  // card clocks before the card's CRC status token
constexpr uint32_t kCrcStatusBits = 5;

uint32_t rxFlags(int level) {
  return (level >= 8 ? Sdio::RXFIFOHF : 0) | (level >= 32 ? Sdio::RXFIFOF : 0) |
         (level == 0 ? Sdio::RXFIFOE : Sdio::RXDAVL);
}
uint32_t txFlags(int level) {
  return (level <= 24 ? Sdio::TXFIFOHE : 0) | (level >= 32 ? Sdio::TXFIFOF : 0) |
         (level == 0 ? Sdio::TXFIFOE : Sdio::TXDAVL);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
  p[2] = uint8_t(w >> 16);
  p[3] = uint8_t(w >> 24);
}
}  // namespace

Femtos Sdio::Clock::at(Femtos t0, uint64_t clocks) const {
  if (!hz) return EventQueue::kNever;  // a stopped clock counts nothing
  // Rounded up, so that `since` at that moment counts all `clocks`.
  unsigned __int128 fs = (unsigned __int128)clocks * kFsPerSecond;
  return t0 + Femtos((fs + hz - 1) / hz);
}

uint64_t Sdio::Clock::since(Femtos t0, Femtos t) const {
  if (t <= t0) return 0;
  return uint64_t((unsigned __int128)(t - t0) * hz / kFsPerSecond);
}

std::vector<Register> Sdio::rows(Sdio& s) {
  auto wrote = [](auto fn) { return [fn](uint32_t, uint32_t w, uint32_t) { fn(w); }; };
  Register sta = readOnlyRow("STA", STA);
  sta.shows = [&s](uint32_t) { return s.status(); };
  sta.onRead = [&s](uint32_t v) { s.staRead(v); };
  Register icr = writeOnlyRow("ICR", ICR, kStaticFlags);
  icr.onWrite = wrote([&s](uint32_t w) { s.at(STA) &= ~(w & kStaticFlags); });
  Register dcount = readOnlyRow("DCOUNT", DCOUNT);
  dcount.shows = [&s](uint32_t) { return s.dcount(); };
  Register fifocnt = readOnlyRow("FIFOCNT", FIFOCNT);
  fifocnt.shows = [&s](uint32_t) { return s.d_.fifoCount; };
  std::vector<Register> r = {
      {"POWER", POWER, 0, 0x3, nullptr, wrote([&s](uint32_t) { s.powerWritten(); })},
      {"CLKCR", CLKCR, 0, 0x7FFF, nullptr, wrote([&s](uint32_t) { s.clockChanged(); })},
      {"ARG", ARG, 0},
      {"CMD", CMD, 0, 0x7FFF, nullptr, wrote([&s](uint32_t w) { s.cmdWritten(w); })},
      readOnlyRow("RESPCMD", RESPCMD),
      readOnlyRow("RESP1", RESP1),
      readOnlyRow("RESP2", RESP2),
      readOnlyRow("RESP3", RESP3),
      readOnlyRow("RESP4", RESP4),
      {"DTIMER", DTIMER, 0},
      {"DLEN", DLEN, 0, 0x01FFFFFF},
      {"DCTRL", DCTRL, 0, 0xFFF, nullptr, wrote([&s](uint32_t w) { s.dctrlWritten(w); })},
      dcount,
      sta,
      icr,
      {"MASK", MASK, 0, 0x00FFFFFF},
      fifocnt,
  };
  // The whole window 0x80..0xFC is the one FIFO.
  Register fifo{"FIFO", FIFO, 0, 0};
  fifo.shows = [&s](uint32_t) {
    return s.d_.fifo == Fifo::Rx && s.d_.level > 0 ? s.d_.ring[s.d_.head] : 0;
  };
  fifo.onWrite = wrote([&s](uint32_t w) { s.fifoWrite(w); });
  fifo.onRead = [&s](uint32_t) { s.fifoRead(); };
  for (uint32_t off = FIFO; off < 0x100; off += 4) {
    fifo.offset = off;
    r.push_back(fifo);
  }
  return r;
}

Sdio::Sdio(Board& board, const Rcc& rcc, const RccBits& clock, int irq, Dma& dma, unsigned stream,
           unsigned channel)
    : RegisterFile("SDIO", 0x400, rows(*this)),
      board_(board),
      rcc_(rcc),
      clock_(clock),
      dma_(dma),
      stream_(stream),
      channel_(channel),
      line_(board, irq) {
  // The clock rests low; CMD and DAT are pulled up.
  const char* names[6] = {"ck", "cmd", "d0", "d1", "d2", "d3"};
  for (unsigned i = 0; i < 6; ++i)
    wires_[i] = std::make_unique<Probe>(board, "sdio", names[i], 1, i == SdCk ? 0 : 1);
  dma_.connect(stream_, [this] {
    if (!inDma_) around([] {});  // our own request ended the stream; the caller carries on
  });
  EventQueue& events = board.events();
  sentKind_ = events.kind("sdio.command", [this](uint64_t) {
    cmdEvent_ = 0;
    around([this] { commandOut(); });
  });
  timeoutKind_ = events.kind("sdio.timeout", [this](uint64_t) {
    cmdEvent_ = 0;
    around([this] {
      at(STA) = (at(STA) & ~CMDACT) | CTIMEOUT;
      commandEnded();
    });
  });
  responseKind_ = events.kind("sdio.response", [this](uint64_t) {
    cmdEvent_ = 0;
    around([this] { responseIn(response_); });
  });
  dataKind_ = events.kind("sdio.data", [this](uint64_t) {
    dataEvent_ = 0;
    dataEventAt_ = EventQueue::kNever;
    around([this] {
      if (board_.now() >= d_.phaseEnd) dataPath(DataEvent::PhaseEnded);
    });
  });
}

void Sdio::state(StateArchive& a) {
  RegisterFile::state(a);
  a(line_, powered_, cmd_, cmdEvent_, cmdStart_, cmdClock_, cmdIndex_, cmdArg_, waitResp_);
  a(response_.present, response_.length, response_.bytes, response_.ncr);
  a(d_, inDma_, dataEvent_, dataEventAt_, poll_, sendHeld_, afterSilence_);
  for (auto& wire : wires_) a(*wire);
  // Held by a file: the FIFO's place, the response's length and the block's word count
  // index arrays, and the bus width divides.
  if (a.isLoading() &&
      (d_.head >= kFifoWords || d_.level > kFifoWords ||
       response_.length > sizeof response_.bytes || d_.buf.size() < size_t(d_.blockWords) * 4 ||
       (d_.lines != 1 && d_.lines != 4 && d_.lines != 8)))
    throw StateError("the SDIO FIFO, response or block does not hold together");
}

uint32_t Sdio::read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  around([&] { v = RegisterFile::read(offset, size); });
  return v;
}

void Sdio::write(uint32_t offset, unsigned size, uint32_t value) {
  around([&] { RegisterFile::write(offset, size, value); });
}

std::optional<uint32_t> Sdio::peek(uint32_t offset, unsigned size) {
  // The catch-up a read would make, tried and taken back: the data path, the registers and
  // the DMA stream as they were, nothing written to memory, no line moved.
  DataPath data = d_;
  std::vector<uint32_t> registers = stored();
  std::optional<uint32_t> v;
  {
    Dma::Trial trial(dma_);
    sync();
    v = RegisterFile::peek(offset, size);
  }
  d_ = std::move(data);
  restore(registers);
  return v;
}

void Sdio::attach(SdBus* card) {
  card_ = card;
  if (card_ && powered_) card_->power(true);
}

void Sdio::peripheralReset() {
  if (cmdEvent_) board_.events().cancel(cmdEvent_);
  if (dataEvent_) board_.events().cancel(dataEvent_);
  cmdEvent_ = dataEvent_ = 0;
  dataEventAt_ = d_.phaseEnd = d_.busyEnd = EventQueue::kNever;
  cmd_ = Cmd::Idle;
  d_.dpsm = Dpsm::Idle;
  d_.fifo = Fifo::None;
  flush();
  d_.fifoCount = d_.dcountBase = 0;
  d_.dmaUsed = d_.dmaDone = false;
  reset();
  if (powered_ && card_) card_->power(false);
  powered_ = false;
  updateLine();
}

uint64_t Sdio::cardClockHz() const {
  uint32_t clkcr = at(CLKCR);
  if ((at(POWER) & 3) != 3 || !(clkcr & CLKEN) || !rcc_.clockEnabled(clock_)) return 0;
  uint64_t sdioclk = rcc_.pll48();
  return (clkcr & BYPASS) ? sdioclk : sdioclk / ((clkcr & 0xFF) + 2);
}

unsigned Sdio::lines() const {
  static constexpr unsigned widths[4] = {1, 4, 8, 1};
  return widths[(at(CLKCR) >> WIDBUS_SHIFT) & 3];
}

void Sdio::sync() {
  Femtos t = board_.now();
  if (d_.dpsm == Dpsm::Receive) pullWords(t);
  if (d_.dpsm == Dpsm::Send) pushWords(t);
  serveDma();
}

void Sdio::settle() {
  dataPath(DataEvent::Changed);
  checkDmaEnd();
  reschedule();
  updateLine();
  if (sendHeld_ && d_.dpsm != Dpsm::Send) {
    // The block was cut short (underrun, reset, DTEN cleared): the lines go on from here.
    sendHeld_ = false;
    for (auto& w : wires_) w->release();
  }
}

// --- the bus's lines

bool Sdio::probed() const {
  for (const auto& w : wires_)
    if (w->listened()) return true;
  return false;
}

void Sdio::report(const Edges& edges) {
  for (const auto& e : edges) wires_[e.line]->report(e.at, e.value);
}

void Sdio::drawCommand() {
  Edges e;
  SdBits bits(e, cmdStart_, cmdClock_.hz);
  // The controller would clock eight idle cycles (N_CC) after a command without response; the
  // model starts the next one at once. One idle clock, squeezed into the start bit's first
  // half, stands for them, so that a decoder sees the gap between the two tokens.
  if (afterSilence_) bits.idlePulse();
  bits.command(cmdIndex_, cmdArg_);
  bits.stop();
  report(e);
}

void Sdio::drawResponse(const SdResponse& r) {
  Edges e;
  SdBits bits(e, cmdClock_.at(cmdStart_, kCommandBits), cmdClock_.hz);
  if (!r.present || r.ncr > kResponseTimeout) {
    bits.idle(kResponseTimeout);  // the host clocks on, waiting
  } else {
    bits.idle(r.ncr);
    bits.response(r);
  }
  bits.stop();
  report(e);
}

void Sdio::drawReceived() {
  Edges e;
  SdBits bits(e, board_.now(), d_.clock.hz);
  bits.idle(kNac);
  bits.dataBlock(d_.buf.data(), d_.blockLen, d_.lines == 4 ? 4 : 1, d_.crc);
  bits.stop();
  report(e);
}

void Sdio::drawSent(const uint16_t crc[4], const SdWriteAnswer& a) {
  Edges e;
  SdBits bits(e, d_.t0, d_.clock.hz);
  bits.dataBlock(d_.buf.data(), d_.blockLen, d_.lines == 4 ? 4 : 1, crc);
  bits.idle(kNcrc);
  if (a.status != SdWriteAnswer::NoAnswer) {
    bits.crcStatus(a.status);
    if (a.busy) {
      bits.level(SdD0, 0);  // busy while the card programs the block
      e.push_back({board_.now() + a.busy, SdD0, 1});
    }
  }
  bits.stop();
  report(e);
}

// --- registers with side effects

uint32_t Sdio::status() const {
  uint32_t v = at(STA) & (kStaticFlags | CMDACT);
  switch (d_.dpsm) {
    case Dpsm::WaitR:
    case Dpsm::Receive:
    case Dpsm::RxDrain:
      v |= RXACT;
      break;
    case Dpsm::WaitS:
    case Dpsm::Send:
    case Dpsm::Busy:
      v |= TXACT;
      break;
    case Dpsm::Idle:
      break;
  }
  if (d_.fifo == Fifo::Rx) v |= rxFlags(int(d_.level));
  if (d_.fifo == Fifo::Tx) v |= txFlags(int(d_.level));
  return v;
}

void Sdio::staRead(uint32_t v) {
  if (poll_.spinning(board_, v) && (cmdEvent_ || dataEvent_)) board_.idleToNextEvent();
}

void Sdio::powerWritten() {
  bool on = (at(POWER) & 3) == 3;
  if (on != powered_) {
    powered_ = on;
    if (card_) card_->power(on);
  }
  clockChanged();
}

void Sdio::clockChanged() {
  if (cmd_ == Cmd::WaitClock && cardClockHz()) startCommand();
  dataPath(DataEvent::ClockChanged);
}

void Sdio::dctrlWritten(uint32_t written) {
  dataPath((written & DTEN) ? DataEvent::Enabled : DataEvent::Disabled);
  serveDma();
}

void Sdio::fifoRead() {
  if (d_.fifo != Fifo::Rx || d_.level == 0) return;
  pop();
  if (d_.fifoCount) --d_.fifoCount;
  if (d_.level == 0) dataPath(DataEvent::Emptied);
}

void Sdio::fifoWrite(uint32_t word) {
  if (d_.fifo == Fifo::Tx && d_.level < kFifoWords) {
    push(word);
    if (d_.fifoCount) --d_.fifoCount;
  }
}

// --- command path

void Sdio::cmdWritten(uint32_t written) {
  if (!(written & CPSMEN)) return;
  // A new command replaces one still under way.
  if (cmdEvent_) board_.events().cancel(cmdEvent_);
  cmdEvent_ = 0;
  cmdIndex_ = uint8_t(written & 0x3F);
  cmdArg_ = at(ARG);
  waitResp_ = (written >> WAITRESP_SHIFT) & 3;
  at(STA) |= CMDACT;
  startCommand();
}

void Sdio::startCommand() {
  cmdClock_.hz = cardClockHz();
  if (!cmdClock_.hz) {
    cmd_ = Cmd::WaitClock;  // no card clock: the command waits on the wire
    return;
  }
  cmd_ = Cmd::Sending;
  cmdStart_ = board_.now();
  if (probed()) drawCommand();
  cmdEvent_ = board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits), sentKind_);
}

void Sdio::commandOut() {
  SdResponse r;
  if (card_) r = card_->command(cmdIndex_, cmdArg_);
  afterSilence_ = waitResp_ == 0 || waitResp_ == 2;
  if (!afterSilence_ && probed()) drawResponse(r);
  if (waitResp_ == 0 || waitResp_ == 2) {
    at(STA) = (at(STA) & ~CMDACT) | CMDSENT;
    commandEnded();
    return;
  }
  cmd_ = Cmd::Response;
  if (!r.present || r.ncr > kResponseTimeout) {
    cmdEvent_ = board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits + kResponseTimeout),
                                         timeoutKind_);
    return;
  }
  uint32_t bits = waitResp_ == 3 ? 136 : 48;
  response_ = r;
  cmdEvent_ =
      board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits + r.ncr + bits), responseKind_);
}

void Sdio::responseIn(const SdResponse& r) {
  const uint8_t* b = r.bytes;
  at(RESPCMD) = b[0] & 0x3F;
  bool ok;
  if (waitResp_ == 3) {
    at(RESP1) = be32(b + 1);
    at(RESP2) = be32(b + 5);
    at(RESP3) = be32(b + 9);
    at(RESP4) = be32(b + 13) & ~1u;  // the end bit is not kept
    // The check covers the CID or CSD without the header bits.
    ok = r.length == 17 && (b[16] >> 1) == crc7(b + 1, 15) && (b[16] & 1);
  } else {
    at(RESP1) = be32(b + 1);
    // An R3 carries all ones where the CRC would be, so this fails for it as on the chip.
    ok = r.length == 6 && (b[5] >> 1) == crc7(b, 5) && (b[5] & 1);
  }
  at(STA) = (at(STA) & ~CMDACT) | (ok ? CMDREND : CCRCFAIL);
  commandEnded();
}

void Sdio::commandEnded() {
  cmd_ = Cmd::Idle;
  dataPath(DataEvent::CommandEnded);
}

// --- data path

// The data path's state machine, one case per state: the events it answers and where they
// take it. Disabling the path (DTEN clear) ends any state and flushes the FIFO.
void Sdio::dataPath(DataEvent e) {
  if (e == DataEvent::Disabled) {
    toIdle();
    flush();
    d_.fifo = Fifo::None;
    return;
  }
  switch (d_.dpsm) {
    case Dpsm::Idle:
      if (e == DataEvent::Enabled) begin();  // -> WaitR (read) or WaitS (write)
      // The last word read leaves no FIFO in use (one the DMA empties stays as it was).
      if (e == DataEvent::Emptied) toIdle();
      break;
    case Dpsm::WaitR:  // for the card's start bit, the data timer running
      if (e == DataEvent::ClockChanged && d_.phaseEnd == EventQueue::kNever) startDataTimer();
      if (e == DataEvent::CommandEnded) requestBlock();  // -> Receive, once the card has one
      if (e == DataEvent::PhaseEnded) fail(DTIMEOUT);    // -> Idle
      break;
    case Dpsm::Receive:  // the block's words come into the FIFO as the card clocks them out
      if (e == DataEvent::Overrun) fail(RXOVERR);       // -> Idle
      if (e == DataEvent::PhaseEnded) blockReceived();  // -> WaitR, RxDrain or Idle
      break;
    case Dpsm::RxDrain:  // every block is in; the host empties the FIFO
      if (e == DataEvent::Emptied || e == DataEvent::EmptiedByDma) toIdle();
      break;
    case Dpsm::WaitS:                            // for a word in the FIFO and the card clock
      if (e == DataEvent::Changed) startSend();  // -> Send, or Idle with nothing to send
      break;
    case Dpsm::Send:  // the FIFO's words go onto the wire, then the card's CRC status
      if (e == DataEvent::Underrun) fail(TXUNDERR);  // -> Idle
      if (e == DataEvent::PhaseEnded) blockSent();   // -> Busy or Idle
      break;
    case Dpsm::Busy:  // the card holds DAT0 while it programs the block
      if (e == DataEvent::PhaseEnded) busyEnded();  // -> WaitS or Idle
      break;
  }
}

void Sdio::begin() {
  uint32_t dctrl = at(DCTRL);
  uint32_t dlen = at(DLEN);
  d_.blockSize = 1u << std::min<uint32_t>((dctrl >> DBLOCKSIZE_SHIFT) & 0xF, 14);
  d_.dcountBase = dlen;
  d_.fifoCount = (dlen + 3) / 4;
  flush();
  d_.dmaUsed = d_.dmaDone = false;
  if (dlen == 0) {
    d_.fifo = Fifo::None;
  } else if (dctrl & DTDIR) {
    // The card's first block follows a read command, which ends after this.
    d_.fifo = Fifo::Rx;
    d_.dpsm = Dpsm::WaitR;
    startDataTimer();
  } else {
    d_.fifo = Fifo::Tx;
    d_.dpsm = Dpsm::WaitS;
  }
}

Femtos Sdio::timeoutFrom(Femtos start) const {
  if (!d_.clock.hz) return EventQueue::kNever;
  return d_.clock.at(start, at(DTIMER));
}

void Sdio::startDataTimer() {
  d_.clock.hz = cardClockHz();
  d_.lines = lines();
  d_.phaseEnd = timeoutFrom(board_.now());
}

void Sdio::requestBlock() {
  if (!card_ || !d_.clock.hz) return;
  d_.blockLen = std::min(d_.blockSize, d_.dcountBase);
  d_.blockWords = (d_.blockLen + 3) / 4;
  d_.buf.assign(size_t(std::max(d_.blockSize, d_.blockWords * 4)), 0);
  uint16_t crc[4] = {};
  unsigned n = card_->sendBlock(d_.buf.data(), d_.blockSize, crc);
  if (n == 0) return;  // nothing yet; the data timer runs on
  d_.cardBytes = n;
  std::copy(crc, crc + 4, d_.crc);
  std::fill(d_.buf.begin() + std::min<size_t>(n, d_.buf.size()), d_.buf.end(), 0);
  d_.t0 = d_.clock.at(board_.now(), kNac);
  d_.taken = 0;
  d_.dpsm = Dpsm::Receive;
  d_.phaseEnd = d_.clock.at(d_.t0, 1 + 8 * uint64_t(d_.blockLen) / d_.lines + 16 + 1);
  if (probed()) drawReceived();
}

void Sdio::startSend() {
  if (d_.dcountBase == 0) {
    toIdle();
    return;
  }
  serveDma();
  d_.clock.hz = cardClockHz();
  if (d_.level == 0 || !d_.clock.hz) return;
  d_.lines = lines();
  d_.blockLen = std::min(d_.blockSize, d_.dcountBase);
  d_.blockWords = (d_.blockLen + 3) / 4;
  d_.buf.assign(size_t(d_.blockWords) * 4, 0);
  d_.t0 = board_.now();
  d_.taken = 0;
  d_.dpsm = Dpsm::Send;
  if (probed()) {
    sendHeld_ = true;
    for (auto& w : wires_) w->hold(d_.t0);
  }
  d_.phaseEnd = d_.clock.at(
      d_.t0, 1 + 8 * uint64_t(d_.blockLen) / d_.lines + 16 + 1 + kNcrc + kCrcStatusBits);
}

Femtos Sdio::wordDone(uint32_t k) const {
  uint64_t bits = std::min<uint64_t>(uint64_t(k + 1) * 32, 8 * uint64_t(d_.blockLen));
  return d_.clock.at(d_.t0, 1 + bits / d_.lines);
}

Femtos Sdio::wordNeeded(uint32_t k) const {
  return d_.clock.at(d_.t0, 1 + uint64_t(k) * 32 / d_.lines);
}

uint32_t Sdio::dcount() const {
  if (d_.dpsm == Dpsm::Receive || d_.dpsm == Dpsm::Send)
    return d_.dcountBase - std::min(d_.blockLen, d_.taken * 4);
  return d_.dcountBase;
}

bool Sdio::dmaServes(Dma::Direction dir) const {
  return (at(DCTRL) & DMAEN) && dma_.serves(stream_, channel_, dir);
}

void Sdio::pullWords(Femtos t) {
  uint64_t c = d_.clock.since(d_.t0, t);
  uint32_t arrived =
      c < 1 ? 0 : uint32_t(std::min<uint64_t>(d_.blockWords, (c - 1) * d_.lines / 32));
  if (c >= 1 + 8 * uint64_t(d_.blockLen) / d_.lines) arrived = d_.blockWords;
  while (d_.taken < arrived) {
    serveDma();
    if (d_.level == 0 && dmaServes(Dma::Direction::PeripheralToMemory)) {
      // Straight through the empty FIFO into the stream.
      inDma_ = true;
      uint32_t moved =
          dma_.toMemory(stream_, channel_, d_.buf.data() + d_.taken * 4, (arrived - d_.taken) * 4) /
          4;
      inDma_ = false;
      d_.taken += moved;
      d_.fifoCount -= std::min(d_.fifoCount, moved);
      d_.dmaUsed |= moved > 0;
      if (moved) continue;
    }
    if (d_.level == kFifoWords) {
      // The FIFO was full when this word came: it is lost and the data path stops.
      dataPath(DataEvent::Overrun);
      return;
    }
    push(le32(d_.buf.data() + d_.taken * 4));
    ++d_.taken;
  }
}

void Sdio::pushWords(Femtos t) {
  uint64_t c = d_.clock.since(d_.t0, t);
  uint32_t needed =
      c < 1 ? 0 : uint32_t(std::min<uint64_t>(d_.blockWords, (c - 1) * d_.lines / 32 + 1));
  while (d_.taken < needed) {
    if (d_.level == 0) serveDma();
    if (d_.level == 0) {
      dataPath(DataEvent::Underrun);  // the word due on the wire is not there
      return;
    }
    putLe32(d_.buf.data() + d_.taken * 4, pop());
    ++d_.taken;
  }
}

void Sdio::serveDma() {
  if (d_.fifo == Fifo::Rx && d_.level > 0 && dmaServes(Dma::Direction::PeripheralToMemory)) {
    uint8_t bytes[kFifoWords * 4];
    for (unsigned i = 0; i < d_.level; ++i)
      putLe32(bytes + 4 * i, d_.ring[(d_.head + i) % kFifoWords]);
    inDma_ = true;
    uint32_t moved = dma_.toMemory(stream_, channel_, bytes, d_.level * 4) / 4;
    inDma_ = false;
    for (uint32_t i = 0; i < moved; ++i) pop();
    d_.fifoCount -= std::min(d_.fifoCount, moved);
    d_.dmaUsed |= moved > 0;
    if (d_.level == 0) dataPath(DataEvent::EmptiedByDma);
  }
  if (d_.fifo == Fifo::Tx && d_.fifoCount > 0 && d_.level < kFifoWords &&
      dmaServes(Dma::Direction::MemoryToPeripheral)) {
    uint8_t bytes[kFifoWords * 4];
    uint32_t want = std::min(kFifoWords - d_.level, d_.fifoCount);
    inDma_ = true;
    uint32_t got = dma_.fromMemory(stream_, channel_, bytes, want * 4) / 4;
    inDma_ = false;
    for (uint32_t i = 0; i < got; ++i) push(le32(bytes + 4 * i));
    d_.fifoCount -= got;
    d_.dmaUsed |= got > 0;
  }
  checkDmaEnd();
}

void Sdio::checkDmaEnd() {
  // The controller ends the stream once it has requested its last word.
  if (!d_.dmaUsed || d_.dmaDone || d_.fifoCount != 0) return;
  if (d_.fifo == Fifo::Rx && dcount() != 0) return;
  d_.dmaDone = true;
  inDma_ = true;
  dma_.lastData(stream_, channel_);
  inDma_ = false;
}

void Sdio::fail(uint32_t flag) {
  at(STA) |= flag;
  toIdle();
}

void Sdio::toIdle() {
  d_.dpsm = Dpsm::Idle;
  d_.phaseEnd = d_.busyEnd = EventQueue::kNever;
  if (d_.level == 0) d_.fifo = Fifo::None;
}

void Sdio::blockReceived() {
  uint16_t crc[4] = {};
  crc16Lines(d_.buf.data(), d_.blockLen, d_.lines == 4 ? 4 : 1, crc);
  bool sameWidth = card_ && card_->dataLines() == d_.lines;
  unsigned compared = d_.lines == 4 ? 4 : 1;
  bool ok = sameWidth && d_.cardBytes == d_.blockLen && std::equal(crc, crc + compared, d_.crc);
  d_.dcountBase -= d_.blockLen;
  if (!ok) {
    fail(DCRCFAIL);
    return;
  }
  at(STA) |= DBCKEND;
  if (d_.dcountBase == 0) {
    at(STA) |= DATAEND;
    d_.dpsm = Dpsm::RxDrain;
    d_.phaseEnd = EventQueue::kNever;
    if (d_.level == 0) toIdle();
    checkDmaEnd();
    return;
  }
  // The next block follows on its own: no command in between.
  d_.dpsm = Dpsm::WaitR;
  startDataTimer();
  requestBlock();
}

void Sdio::blockSent() {
  uint16_t crc[4] = {};
  crc16Lines(d_.buf.data(), d_.blockLen, d_.lines == 4 ? 4 : 1, crc);
  uint16_t sent[4] = {crc[0], crc[1], crc[2], crc[3]};
  SdWriteAnswer a;
  a.status = SdWriteAnswer::NoAnswer;
  if (card_) {
    // Sent on a width the card does not use, the block reaches it garbled.
    if (card_->dataLines() != d_.lines) crc[0] ^= 0xFFFF;
    a = card_->receiveBlock(d_.buf.data(), d_.blockLen, crc);
  }
  if (sendHeld_) {
    drawSent(sent, a);
    sendHeld_ = false;
    for (auto& w : wires_) w->release();
  }
  d_.dcountBase -= d_.blockLen;
  if (a.status != SdWriteAnswer::Accepted) {
    fail(DCRCFAIL);
    return;
  }
  // The block counts as sent once the card has released DAT0: the data path stays busy
  // until then, so a command after DBCKEND finds the card back in the transfer state.
  d_.dpsm = Dpsm::Busy;
  d_.busyEnd = board_.now() + a.busy;
  d_.phaseEnd = std::min(d_.busyEnd, timeoutFrom(board_.now()));
}

void Sdio::busyEnded() {
  if (board_.now() < d_.busyEnd) {
    fail(DTIMEOUT);  // the card stayed busy past the data timer
  } else if (d_.dcountBase == 0) {
    at(STA) |= DBCKEND | DATAEND;
    toIdle();
  } else {
    at(STA) |= DBCKEND;
    d_.dpsm = Dpsm::WaitS;
    d_.phaseEnd = EventQueue::kNever;
    startSend();
  }
}

Femtos Sdio::nextFlagChange() const {
  int level = int(d_.level);
  if (d_.dpsm == Dpsm::Receive) {
    if (dmaServes(Dma::Direction::PeripheralToMemory)) return EventQueue::kNever;
    uint32_t f = rxFlags(level);
    for (uint32_t k = 1; d_.taken + k <= d_.blockWords; ++k)
      if (level + int(k) > int(kFifoWords) || rxFlags(level + int(k)) != f)
        return wordDone(d_.taken + k - 1);
  } else if (d_.dpsm == Dpsm::Send) {
    uint32_t supply = dmaServes(Dma::Direction::MemoryToPeripheral) ? d_.fifoCount : 0;
    uint32_t f = txFlags(level);
    for (uint32_t j = supply + 1; d_.taken + j <= d_.blockWords && j <= supply + d_.level + 1;
         ++j) {
      int after = level - int(j - supply);
      if (after < 0 || txFlags(after) != f) return wordNeeded(d_.taken + j - 1);
    }
  }
  return EventQueue::kNever;
}

void Sdio::reschedule() {
  Femtos next = std::min(d_.phaseEnd, nextFlagChange());
  if (next == dataEventAt_) return;
  if (dataEvent_) board_.events().cancel(dataEvent_);
  dataEvent_ = 0;
  dataEventAt_ = next;
  if (next == EventQueue::kNever) return;
  dataEvent_ = board_.events().schedule(next, dataKind_);
}

void Sdio::updateLine() { line_.drive((status() & at(MASK)) != 0); }

}  // namespace sim
