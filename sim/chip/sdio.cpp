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
  // Rounded up, so that `since` at that moment counts all `clocks`.
  unsigned __int128 fs = (unsigned __int128)clocks * kFsPerSecond;
  return t0 + Femtos((fs + hz - 1) / hz);
}

uint64_t Sdio::Clock::since(Femtos t0, Femtos t) const {
  if (t <= t0) return 0;
  return uint64_t((unsigned __int128)(t - t0) * hz / kFsPerSecond);
}

std::vector<Register> Sdio::rows(Sdio& s) {
  Register sta = readOnlyRow("STA", STA);
  sta.onRead = [&s](uint32_t v) { return s.staRead(v); };
  Register icr = writeOnlyRow("ICR", ICR, kStaticFlags);
  icr.onWrite = [&s](uint32_t, uint32_t w, uint32_t) {
    s.sync();
    s.at(STA) &= ~(w & kStaticFlags);
    s.updateLine();
  };
  Register dcount = readOnlyRow("DCOUNT", DCOUNT);
  dcount.onRead = [&s](uint32_t) {
    s.sync();
    return s.dcount();
  };
  Register fifocnt = readOnlyRow("FIFOCNT", FIFOCNT);
  fifocnt.onRead = [&s](uint32_t) {
    s.sync();
    return s.fifoCount_;
  };
  std::vector<Register> r = {
      {"POWER", POWER, 0, 0x3, nullptr,
       [&s](uint32_t old, uint32_t, uint32_t) { s.powerWritten(old); }},
      {"CLKCR", CLKCR, 0, 0x7FFF, nullptr,
       [&s](uint32_t, uint32_t, uint32_t) { s.clockChanged(); }},
      {"ARG", ARG, 0},
      {"CMD", CMD, 0, 0x7FFF, nullptr, [&s](uint32_t, uint32_t w, uint32_t) { s.cmdWritten(w); }},
      readOnlyRow("RESPCMD", RESPCMD),
      readOnlyRow("RESP1", RESP1),
      readOnlyRow("RESP2", RESP2),
      readOnlyRow("RESP3", RESP3),
      readOnlyRow("RESP4", RESP4),
      {"DTIMER", DTIMER, 0},
      {"DLEN", DLEN, 0, 0x01FFFFFF},
      {"DCTRL", DCTRL, 0, 0xFFF, nullptr,
       [&s](uint32_t old, uint32_t w, uint32_t) { s.dctrlWritten(old, w); }},
      dcount,
      sta,
      icr,
      {"MASK", MASK, 0, 0x00FFFFFF, nullptr,
       [&s](uint32_t, uint32_t, uint32_t) {
         s.sync();
         s.updateLine();
       }},
      fifocnt,
  };
  // The whole window 0x80..0xFC is the one FIFO.
  for (uint32_t off = FIFO; off < 0x100; off += 4)
    r.push_back({"FIFO", off, 0, 0, [&s](uint32_t) { return s.fifoRead(); },
                 [&s](uint32_t, uint32_t w, uint32_t) { s.fifoWrite(w); }});
  return r;
}

Sdio::Sdio(Board& board, const Rcc& rcc, Dma& dma2)
    : RegisterFile("SDIO", 0x400, rows(*this)), board_(board), rcc_(rcc), dma_(dma2) {
  board_.bus().map(kBase, 0x400, *this, BusKind::Apb2, "SDIO");
  dma_.connect(kDmaStream, [this] {
    if (inDma_) return;  // our own request ended the stream; the caller carries on
    sync();
    settle();
  });
}

void Sdio::attach(SdBus* card) {
  card_ = card;
  if (card_ && powered_) card_->power(true);
}

void Sdio::peripheralReset() {
  if (cmdEvent_) board_.events().cancel(cmdEvent_);
  if (dataEvent_) board_.events().cancel(dataEvent_);
  cmdEvent_ = dataEvent_ = 0;
  dataEventAt_ = phaseEnd_ = busyEnd_ = EventQueue::kNever;
  cmd_ = Cmd::Idle;
  dpsm_ = Dpsm::Idle;
  fifo_ = Fifo::None;
  flush();
  fifoCount_ = dcountBase_ = 0;
  dmaUsed_ = dmaDone_ = false;
  reset();
  if (powered_ && card_) card_->power(false);
  powered_ = false;
  updateLine();
}

uint64_t Sdio::cardClockHz() const {
  uint32_t clkcr = at(CLKCR);
  if ((at(POWER) & 3) != 3 || !(clkcr & CLKEN) || !rcc_.clockEnabled(Rcc::APB2ENR, kApb2Bit))
    return 0;
  uint64_t sdioclk = rcc_.pll48();
  return (clkcr & BYPASS) ? sdioclk : sdioclk / ((clkcr & 0xFF) + 2);
}

unsigned Sdio::lines() const {
  static constexpr unsigned widths[4] = {1, 4, 8, 1};
  return widths[(at(CLKCR) >> WIDBUS_SHIFT) & 3];
}

// --- registers with side effects

uint32_t Sdio::status() {
  uint32_t v = at(STA) & (kStaticFlags | CMDACT);
  switch (dpsm_) {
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
  if (fifo_ == Fifo::Rx) v |= rxFlags(int(level_));
  if (fifo_ == Fifo::Tx) v |= txFlags(int(level_));
  return v;
}

uint32_t Sdio::staRead(uint32_t) {
  sync();
  uint32_t v = status();
  bool same = poll_.follows(board_) && v == lastStatus_;
  sameReads_ = same ? sameReads_ + 1 : 0;
  lastStatus_ = v;
  // Every change of the flags is an event, so a spin on them may go straight to the next one.
  // Only a real spin, though: the few reads that test flags after a wait must not move time.
  if (sameReads_ >= kSpinReads && (cmdEvent_ || dataEvent_)) board_.idleToNextEvent();
  return v;
}

void Sdio::powerWritten(uint32_t) {
  bool on = (at(POWER) & 3) == 3;
  if (on != powered_) {
    powered_ = on;
    if (card_) card_->power(on);
  }
  clockChanged();
}

void Sdio::clockChanged() {
  sync();
  if (cmd_ == Cmd::WaitClock && cardClockHz()) startCommand();
  if (dpsm_ == Dpsm::WaitR && phaseEnd_ == EventQueue::kNever) enterWaitR(false);
  settle();
}

void Sdio::settle() {
  if (dpsm_ == Dpsm::WaitS) startSend();
  checkDmaEnd();
  reschedule();
  updateLine();
}

void Sdio::dctrlWritten(uint32_t, uint32_t written) {
  sync();
  if (!(written & DTEN)) {
    // Disabled: the data path stops and the FIFO is flushed.
    toIdle();
    flush();
    fifo_ = Fifo::None;
  } else if (dpsm_ == Dpsm::Idle) {
    uint32_t dctrl = at(DCTRL);
    uint32_t dlen = at(DLEN);
    blockSize_ = 1u << std::min<uint32_t>((dctrl >> DBLOCKSIZE_SHIFT) & 0xF, 14);
    dcountBase_ = dlen;
    fifoCount_ = (dlen + 3) / 4;
    flush();
    dmaUsed_ = dmaDone_ = false;
    if (dlen == 0) {
      fifo_ = Fifo::None;
    } else if (dctrl & DTDIR) {
      // The card's first block follows a read command, which ends after this.
      fifo_ = Fifo::Rx;
      dpsm_ = Dpsm::WaitR;
      enterWaitR(false);
    } else {
      fifo_ = Fifo::Tx;
      dpsm_ = Dpsm::WaitS;
    }
  }
  serveDma();
  settle();
}

uint32_t Sdio::fifoRead() {
  sync();
  uint32_t w = 0;
  if (fifo_ == Fifo::Rx && level_ > 0) {
    w = pop();
    if (fifoCount_) --fifoCount_;
    if (level_ == 0 && (dpsm_ == Dpsm::RxDrain || dpsm_ == Dpsm::Idle)) toIdle();
  }
  settle();
  return w;
}

void Sdio::fifoWrite(uint32_t word) {
  sync();
  if (fifo_ == Fifo::Tx && level_ < kFifoWords) {
    push(word);
    if (fifoCount_) --fifoCount_;
  }
  settle();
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
  updateLine();
}

void Sdio::startCommand() {
  cmdClock_.hz = cardClockHz();
  if (!cmdClock_.hz) {
    cmd_ = Cmd::WaitClock;  // no card clock: the command waits on the wire
    return;
  }
  cmd_ = Cmd::Sending;
  cmdStart_ = board_.now();
  cmdEvent_ = board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits), [this] {
    cmdEvent_ = 0;
    commandOut();
  });
}

void Sdio::commandOut() {
  SdResponse r;
  if (card_) r = card_->command(cmdIndex_, cmdArg_);
  if (waitResp_ == 0 || waitResp_ == 2) {
    at(STA) = (at(STA) & ~CMDACT) | CMDSENT;
    commandEnded();
    return;
  }
  cmd_ = Cmd::Response;
  if (!r.present || r.ncr > kResponseTimeout) {
    cmdEvent_ =
        board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits + kResponseTimeout), [this] {
          cmdEvent_ = 0;
          at(STA) = (at(STA) & ~CMDACT) | CTIMEOUT;
          commandEnded();
        });
    return;
  }
  uint32_t bits = waitResp_ == 3 ? 136 : 48;
  cmdEvent_ =
      board_.events().schedule(cmdClock_.at(cmdStart_, kCommandBits + r.ncr + bits), [this, r] {
        cmdEvent_ = 0;
        responseIn(r);
      });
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
  sync();
  // A read armed before its command: the card may have a block now.
  if (dpsm_ == Dpsm::WaitR) requestBlock();
  settle();
}

// --- data path

Femtos Sdio::timeoutFrom(Femtos start) const {
  if (!clock_.hz) return EventQueue::kNever;
  return clock_.at(start, at(DTIMER));
}

void Sdio::enterWaitR(bool ask) {
  clock_.hz = cardClockHz();
  lines_ = lines();
  phaseEnd_ = timeoutFrom(board_.now());
  if (ask) requestBlock();
}

void Sdio::requestBlock() {
  if (dpsm_ != Dpsm::WaitR || !card_ || !clock_.hz) return;
  blockLen_ = std::min(blockSize_, dcountBase_);
  blockWords_ = (blockLen_ + 3) / 4;
  buf_.assign(size_t(std::max(blockSize_, blockWords_ * 4)), 0);
  uint16_t crc[4] = {};
  unsigned n = card_->sendBlock(buf_.data(), blockSize_, crc);
  if (n == 0) return;  // nothing yet; the data timer runs on
  cardBytes_ = n;
  std::copy(crc, crc + 4, crc_);
  std::fill(buf_.begin() + std::min<size_t>(n, buf_.size()), buf_.end(), 0);
  t0_ = clock_.at(board_.now(), kNac);
  taken_ = 0;
  dpsm_ = Dpsm::Receive;
  phaseEnd_ = clock_.at(t0_, 1 + 8 * uint64_t(blockLen_) / lines_ + 16 + 1);
}

void Sdio::startSend() {
  if (dpsm_ != Dpsm::WaitS) return;
  if (dcountBase_ == 0) {
    toIdle();
    return;
  }
  serveDma();
  clock_.hz = cardClockHz();
  if (level_ == 0 || !clock_.hz) return;
  lines_ = lines();
  blockLen_ = std::min(blockSize_, dcountBase_);
  blockWords_ = (blockLen_ + 3) / 4;
  buf_.assign(size_t(blockWords_) * 4, 0);
  t0_ = board_.now();
  taken_ = 0;
  dpsm_ = Dpsm::Send;
  phaseEnd_ =
      clock_.at(t0_, 1 + 8 * uint64_t(blockLen_) / lines_ + 16 + 1 + kNcrc + kCrcStatusBits);
}

Femtos Sdio::wordDone(uint32_t k) const {
  uint64_t bits = std::min<uint64_t>(uint64_t(k + 1) * 32, 8 * uint64_t(blockLen_));
  return clock_.at(t0_, 1 + bits / lines_);
}

Femtos Sdio::wordNeeded(uint32_t k) const { return clock_.at(t0_, 1 + uint64_t(k) * 32 / lines_); }

uint32_t Sdio::dcount() const {
  if (dpsm_ == Dpsm::Receive || dpsm_ == Dpsm::Send)
    return dcountBase_ - std::min(blockLen_, taken_ * 4);
  return dcountBase_;
}

bool Sdio::dmaServes(Dma::Direction dir) const {
  return (at(DCTRL) & DMAEN) && dma_.serves(kDmaStream, kDmaChannel, dir);
}

void Sdio::sync() {
  Femtos t = board_.now();
  if (dpsm_ == Dpsm::Receive) pullWords(t);
  if (dpsm_ == Dpsm::Send) pushWords(t);
  serveDma();
}

void Sdio::pullWords(Femtos t) {
  uint64_t c = clock_.since(t0_, t);
  uint32_t arrived = c < 1 ? 0 : uint32_t(std::min<uint64_t>(blockWords_, (c - 1) * lines_ / 32));
  if (c >= 1 + 8 * uint64_t(blockLen_) / lines_) arrived = blockWords_;
  while (taken_ < arrived) {
    serveDma();
    if (level_ == 0 && dmaServes(Dma::Direction::PeripheralToMemory)) {
      // Straight through the empty FIFO into the stream.
      inDma_ = true;
      uint32_t moved =
          dma_.toMemory(kDmaStream, kDmaChannel, buf_.data() + taken_ * 4, (arrived - taken_) * 4) /
          4;
      inDma_ = false;
      taken_ += moved;
      fifoCount_ -= std::min(fifoCount_, moved);
      dmaUsed_ |= moved > 0;
      if (moved) continue;
    }
    if (level_ == kFifoWords) {
      // The FIFO was full when this word came: it is lost and the data path stops.
      at(STA) |= RXOVERR;
      toIdle();
      return;
    }
    push(le32(buf_.data() + taken_ * 4));
    ++taken_;
  }
}

void Sdio::pushWords(Femtos t) {
  uint64_t c = clock_.since(t0_, t);
  uint32_t needed =
      c < 1 ? 0 : uint32_t(std::min<uint64_t>(blockWords_, (c - 1) * lines_ / 32 + 1));
  while (taken_ < needed) {
    if (level_ == 0) serveDma();
    if (level_ == 0) {
      // The word due on the wire is not there.
      at(STA) |= TXUNDERR;
      toIdle();
      return;
    }
    putLe32(buf_.data() + taken_ * 4, pop());
    ++taken_;
  }
}

void Sdio::serveDma() {
  if (fifo_ == Fifo::Rx && level_ > 0 && dmaServes(Dma::Direction::PeripheralToMemory)) {
    uint8_t bytes[kFifoWords * 4];
    for (unsigned i = 0; i < level_; ++i) putLe32(bytes + 4 * i, ring_[(head_ + i) % kFifoWords]);
    inDma_ = true;
    uint32_t moved = dma_.toMemory(kDmaStream, kDmaChannel, bytes, level_ * 4) / 4;
    inDma_ = false;
    for (uint32_t i = 0; i < moved; ++i) pop();
    fifoCount_ -= std::min(fifoCount_, moved);
    dmaUsed_ |= moved > 0;
    if (dpsm_ == Dpsm::RxDrain && level_ == 0) toIdle();
  }
  if (fifo_ == Fifo::Tx && fifoCount_ > 0 && level_ < kFifoWords &&
      dmaServes(Dma::Direction::MemoryToPeripheral)) {
    uint8_t bytes[kFifoWords * 4];
    uint32_t want = std::min(kFifoWords - level_, fifoCount_);
    inDma_ = true;
    uint32_t got = dma_.fromMemory(kDmaStream, kDmaChannel, bytes, want * 4) / 4;
    inDma_ = false;
    for (uint32_t i = 0; i < got; ++i) push(le32(bytes + 4 * i));
    fifoCount_ -= got;
    dmaUsed_ |= got > 0;
  }
  checkDmaEnd();
}

void Sdio::checkDmaEnd() {
  // The controller ends the stream once it has requested its last word.
  if (!dmaUsed_ || dmaDone_ || fifoCount_ != 0) return;
  if (fifo_ == Fifo::Rx && dcount() != 0) return;
  dmaDone_ = true;
  inDma_ = true;
  dma_.lastData(kDmaStream, kDmaChannel);
  inDma_ = false;
}

void Sdio::toIdle() {
  dpsm_ = Dpsm::Idle;
  phaseEnd_ = busyEnd_ = EventQueue::kNever;
  if (level_ == 0) fifo_ = Fifo::None;
}

void Sdio::phaseEnded() {
  switch (dpsm_) {
    case Dpsm::WaitR:
      at(STA) |= DTIMEOUT;
      toIdle();
      break;
    case Dpsm::Receive:
      blockReceived();
      break;
    case Dpsm::Send:
      blockSent();
      break;
    case Dpsm::Busy:
      if (board_.now() < busyEnd_) {
        at(STA) |= DTIMEOUT;  // the card stayed busy past the data timer
        toIdle();
      } else if (dcountBase_ == 0) {
        at(STA) |= DBCKEND | DATAEND;
        toIdle();
      } else {
        at(STA) |= DBCKEND;
        dpsm_ = Dpsm::WaitS;
        phaseEnd_ = EventQueue::kNever;
        startSend();
      }
      break;
    default:
      break;
  }
}

void Sdio::blockReceived() {
  uint16_t crc[4] = {};
  crc16Lines(buf_.data(), blockLen_, lines_ == 4 ? 4 : 1, crc);
  bool sameWidth = card_ && card_->dataLines() == lines_;
  unsigned compared = lines_ == 4 ? 4 : 1;
  bool ok = sameWidth && cardBytes_ == blockLen_ && std::equal(crc, crc + compared, crc_);
  dcountBase_ -= blockLen_;
  if (!ok) {
    at(STA) |= DCRCFAIL;
    toIdle();
    return;
  }
  at(STA) |= DBCKEND;
  if (dcountBase_ == 0) {
    at(STA) |= DATAEND;
    dpsm_ = Dpsm::RxDrain;
    phaseEnd_ = EventQueue::kNever;
    if (level_ == 0) toIdle();
    checkDmaEnd();
    return;
  }
  dpsm_ = Dpsm::WaitR;
  enterWaitR(true);
}

void Sdio::blockSent() {
  uint16_t crc[4] = {};
  crc16Lines(buf_.data(), blockLen_, lines_ == 4 ? 4 : 1, crc);
  SdWriteAnswer a;
  a.status = SdWriteAnswer::NoAnswer;
  if (card_) {
    // Sent on a width the card does not use, the block reaches it garbled.
    if (card_->dataLines() != lines_) crc[0] ^= 0xFFFF;
    a = card_->receiveBlock(buf_.data(), blockLen_, crc);
  }
  dcountBase_ -= blockLen_;
  if (a.status != SdWriteAnswer::Accepted) {
    at(STA) |= DCRCFAIL;
    toIdle();
    return;
  }
  // The block counts as sent once the card has released DAT0: the data path stays busy
  // until then, so a command after DBCKEND finds the card back in the transfer state.
  dpsm_ = Dpsm::Busy;
  busyEnd_ = board_.now() + a.busy;
  phaseEnd_ = std::min(busyEnd_, timeoutFrom(board_.now()));
}

Femtos Sdio::nextFlagChange() const {
  int level = int(level_);
  if (dpsm_ == Dpsm::Receive) {
    if (dmaServes(Dma::Direction::PeripheralToMemory)) return EventQueue::kNever;
    uint32_t f = rxFlags(level);
    for (uint32_t k = 1; taken_ + k <= blockWords_; ++k)
      if (level + int(k) > int(kFifoWords) || rxFlags(level + int(k)) != f)
        return wordDone(taken_ + k - 1);
  } else if (dpsm_ == Dpsm::Send) {
    uint32_t supply = dmaServes(Dma::Direction::MemoryToPeripheral) ? fifoCount_ : 0;
    uint32_t f = txFlags(level);
    for (uint32_t j = supply + 1; taken_ + j <= blockWords_ && j <= supply + level_ + 1; ++j) {
      int after = level - int(j - supply);
      if (after < 0 || txFlags(after) != f) return wordNeeded(taken_ + j - 1);
    }
  }
  return EventQueue::kNever;
}

void Sdio::reschedule() {
  Femtos next = std::min(phaseEnd_, nextFlagChange());
  if (next == dataEventAt_) return;
  if (dataEvent_) board_.events().cancel(dataEvent_);
  dataEvent_ = 0;
  dataEventAt_ = next;
  if (next == EventQueue::kNever) return;
  dataEvent_ = board_.events().schedule(next, [this] {
    dataEvent_ = 0;
    dataEventAt_ = EventQueue::kNever;
    sync();
    if (board_.now() >= phaseEnd_) phaseEnded();
    settle();
  });
}

void Sdio::updateLine() {
  bool level = (status() & at(MASK)) != 0;
  if (level == line_) return;
  line_ = level;
  board_.scs().setLine(kIrq, level);
}

}  // namespace sim
