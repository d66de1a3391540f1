/*
 * Simulates an SD card at the level of commands and data blocks, over an SdImage. command finds
 * the entry in a table, lets takes decide whether to act on it, runs the handler, and has answer
 * build the response from what the handler left in the members. A read or write handler only sets
 * the state and address; sendBlock and receiveBlock then move the data. Accepted writes and erases
 * wait in pending_ and pendingErase_ until their time has come, and settle, which these three
 * entry points run before they look at the state, puts them into the image.
 */
#include "sim/parts/sdcard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/core/state.h"
#include "sim/wires/sd_crc.h"

namespace sim {
namespace {

// One bit per state, so a command's allowed states fit in one mask: Tran, the fifth state, is 1 <<
// 4 = 0x10.
constexpr uint16_t bit(SdState s) { return uint16_t(1u << unsigned(s)); }
constexpr uint16_t kIdle = bit(SdState::Idle), kReady = bit(SdState::Ready),
                   kIdent = bit(SdState::Ident), kStby = bit(SdState::Stby),
                   kTran = bit(SdState::Tran), kData = bit(SdState::Data), kRcv = bit(SdState::Rcv),
                   kPrg = bit(SdState::Prg), kDis = bit(SdState::Dis);
constexpr uint16_t kAddressedStates = kStby | kTran | kData | kRcv | kPrg | kDis;

constexpr uint64_t kHalfMeg = 512 * 1024;
constexpr uint64_t kTwoGig = 2ull << 30;

// Bits hi..lo of a 128-bit register held most significant byte first.
void putBits(std::array<uint8_t, 16>& reg, unsigned hi, unsigned lo, uint64_t value) {
  // Bit 127 is the top bit of byte 0 and bit 0 the lowest of byte 15. For bit 48, byte = 15 - 6 =
  // 9 and shift = 0. Both ones and zeros are written, so a field can be set over older content.
  for (unsigned b = lo; b <= hi; ++b) {
    unsigned byte = 15 - b / 8, shift = b % 8;
    if ((value >> (b - lo)) & 1u)
      reg[byte] = uint8_t(reg[byte] | (1u << shift));
    else
      reg[byte] = uint8_t(reg[byte] & ~(1u << shift));
  }
}

// The CRC covers the first 15 bytes, so this must come after the last putBits. The final byte is
// the CRC in bits 7..1 and a fixed 1 in bit 0.
void sealRegister(std::array<uint8_t, 16>& reg) {
  reg[15] = uint8_t(crc7(reg.data(), 15) << 1 | 1);
}

uint32_t word(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// --- kinds and states

const char* sdKindName(SdKind kind) {
  switch (kind) {
    case SdKind::SdscV1:
      return "sdsc-v1";
    case SdKind::SdscV2:
      return "sdsc-v2";
    case SdKind::Sdhc:
      return "sdhc";
  }
  return "?";
}

SdKind defaultSdKind(uint64_t bytes) { return bytes > kTwoGig ? SdKind::Sdhc : SdKind::SdscV2; }

const char* sdStateName(SdState s) {
  static const char* const names[] = {"idle", "ready", "ident", "stby", "tran",
                                      "data", "rcv",   "prg",   "dis",  "ina"};
  return names[unsigned(s)];
}

// --- the command tables

using Rk = SdResponseKind;

// takes reads the states mask, the class and the flag for an addressed command, one that must
// carry this card's rca_ in its top 16 bits. The last row, with a null name, ends the search in
// find.
const SdCard::Command SdCard::kCommands[] = {
    {0, "GO_IDLE_STATE", Rk::None, kIdle | kReady | kIdent | kAddressedStates, 0, false,
     &SdCard::goIdle},
    {2, "ALL_SEND_CID", Rk::R2, kReady, 0, false, &SdCard::allSendCid},
    {3, "SEND_RELATIVE_ADDR", Rk::R6, kIdent | kStby, 0, false, &SdCard::sendRelativeAddr},
    {7, "SELECT/DESELECT_CARD", Rk::R1b, kStby | kTran | kData | kPrg | kDis, 0, false,
     &SdCard::selectCard},
    {8, "SEND_IF_COND", Rk::R7, kIdle, 0, false, &SdCard::sendIfCond},
    {9, "SEND_CSD", Rk::R2, kStby, 0, true, &SdCard::sendCsd},
    {10, "SEND_CID", Rk::R2, kStby, 0, true, &SdCard::sendCid},
    {12, "STOP_TRANSMISSION", Rk::R1b, kData | kRcv, 0, false, &SdCard::stopTransmission},
    {13, "SEND_STATUS", Rk::R1, kAddressedStates, 0, true, &SdCard::sendStatus},
    {15, "GO_INACTIVE_STATE", Rk::None, kAddressedStates, 0, true, &SdCard::goInactive},
    // Also the lock command's length, so a locked card takes it.
    {16, "SET_BLOCKLEN", Rk::R1, kTran, 7, false, &SdCard::setBlockLen},
    {17, "READ_SINGLE_BLOCK", Rk::R1, kTran, 2, false, &SdCard::readSingle},
    {18, "READ_MULTIPLE_BLOCK", Rk::R1, kTran, 2, false, &SdCard::readMultiple},
    {24, "WRITE_BLOCK", Rk::R1, kTran, 4, false, &SdCard::writeSingle},
    {25, "WRITE_MULTIPLE_BLOCK", Rk::R1, kTran, 4, false, &SdCard::writeMultiple},
    {32, "ERASE_WR_BLK_START", Rk::R1, kTran, 5, false, &SdCard::eraseStart},
    {33, "ERASE_WR_BLK_END", Rk::R1, kTran, 5, false, &SdCard::eraseEnd},
    {38, "ERASE", Rk::R1b, kTran, 5, false, &SdCard::erase},
    {55, "APP_CMD", Rk::R1, kIdle | kAddressedStates, 8, true, &SdCard::appCmd},
    {0xFF, nullptr, Rk::None, 0, 0, false, nullptr},
};

const SdCard::Command SdCard::kAppCommands[] = {
    {6, "SET_BUS_WIDTH", Rk::R1, kTran, 8, false, &SdCard::setBusWidth},
    {13, "SD_STATUS", Rk::R1, kTran, 8, false, &SdCard::sdStatus},
    {22, "SEND_NUM_WR_BLOCKS", Rk::R1, kTran, 8, false, &SdCard::sendNumWrBlocks},
    {23, "SET_WR_BLK_ERASE_COUNT", Rk::R1, kTran, 8, false, &SdCard::setWrBlkEraseCount},
    {41, "SD_SEND_OP_COND", Rk::R3, kIdle, 8, false, &SdCard::sendOpCond},
    {42, "SET_CLR_CARD_DETECT", Rk::R1, kTran, 8, false, &SdCard::setClrCardDetect},
    {51, "SEND_SCR", Rk::R1, kTran, 8, false, &SdCard::sendScr},
    {0xFF, nullptr, Rk::None, 0, 0, false, nullptr},
};

const SdCard::Command* SdCard::find(const Command* table, uint8_t index) {
  for (; table->name; ++table)
    if (table->index == index) return table;
  return nullptr;
}

// --- construction

SdCard::SdCard(std::shared_ptr<SdImage> image, SdConfig config, std::function<Femtos()> clock)
    : image_(std::move(image)), config_(std::move(config)), clock_(std::move(clock)) {
  kind_ = config_.kind.value_or(defaultSdKind(image_->size()));
  // A host deselects the cards with address 0, so a card at 0 could not be told apart from none.
  if (config_.rca == 0)
    throw std::runtime_error("SD card: the relative card address must not be 0");
  buildRegisters();
}

SdCard::~SdCard() {
  try {
    flush();
  } catch (...) {  // an image that fails now has nowhere to report to
  }
}

void SdCard::buildRegisters() {
  buildCsd();
  buildCid();
  buildScr();
}

void SdCard::buildCsd() {
  const uint64_t size = image_->size();
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error("SD card image " + image_->name() + ": " + std::to_string(size) +
                             " bytes " + why);
  };
  const bool wp = image_->writeProtected();
  // The card is the smallest its CSD can state that holds the image.
  csd_ = {};
  if (kind_ == SdKind::Sdhc) {
    // Rounded up to whole 512 KiB units: an image of 8 MiB and 512 bytes gives 17 units, a
    // capacity of 8.5 MiB and a C_SIZE of 16.
    const uint64_t units = (size + kHalfMeg - 1) / kHalfMeg;
    if (units > 65536) refuse("is more than the 32 GiB a high-capacity card holds");
    image_->setCapacity(units * kHalfMeg);
    putBits(csd_, 127, 126, 1);  // CSD version 2.0
    putBits(csd_, 119, 112, 0x0E);
    putBits(csd_, 69, 48, units - 1);  // C_SIZE
    putBits(csd_, 83, 80, 9);
    putBits(csd_, 25, 22, 9);
  } else {
    if (size > kTwoGig)
      refuse("is more than the 2 GiB a standard-capacity card holds (use --card sdhc)");
    // Capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN); of the smallest, the first
    // found (the shortest blocks, then the smallest multiplier).
    unsigned blLen = 0, mult = 0;
    uint64_t count = 0, capacity = UINT64_MAX;
    // A 20 MiB image needs 10240 units of 2 KiB or 5120 of 4 KiB, both over the 4096 that C_SIZE
    // can count; 8 KiB units fit with n = 2560, so C_SIZE is 2559 and C_SIZE_MULT 2. The strict <
    // keeps this first match when later ones give the same capacity. The largest unit, 512 KiB,
    // times 4096 is 2 GiB, so a size that passed the check above has a match.
    for (unsigned bl = 9; bl <= 10; ++bl)
      for (unsigned m = 0; m <= 7; ++m) {
        uint64_t unit = 1ull << (bl + m + 2), n = (size + unit - 1) / unit;
        if (n <= 4096 && n * unit < capacity) blLen = bl, mult = m, count = n, capacity = n * unit;
      }
    image_->setCapacity(capacity);
    const uint64_t cSize = count - 1;
    putBits(csd_, 127, 126, 0);  // CSD version 1.0
    putBits(csd_, 119, 112, 0x26);
    putBits(csd_, 83, 80, blLen);
    putBits(csd_, 79, 79, 1);  // READ_BL_PARTIAL
    putBits(csd_, 73, 62, cSize);
    putBits(csd_, 61, 59, 5);  // VDD_R_CURR_MIN .. VDD_W_CURR_MAX
    putBits(csd_, 58, 56, 5);
    putBits(csd_, 55, 53, 5);
    putBits(csd_, 52, 50, 5);
    putBits(csd_, 49, 47, mult);
    putBits(csd_, 25, 22, blLen);  // WRITE_BL_LEN equals READ_BL_LEN
  }
  putBits(csd_, 103, 96, 0x32);       // TRAN_SPEED 25 MHz
  putBits(csd_, 95, 84, 0x1B5);       // CCC: classes 0, 2, 4, 5, 7, 8
  putBits(csd_, 46, 46, 1);           // ERASE_BLK_EN
  putBits(csd_, 45, 39, 0x7F);        // SECTOR_SIZE
  putBits(csd_, 28, 26, 2);           // R2W_FACTOR
  putBits(csd_, 13, 13, wp ? 1 : 0);  // PERM_WRITE_PROTECT
  sealRegister(csd_);
}

void SdCard::buildCid() {
  cid_ = {};
  putBits(cid_, 127, 120, 0x5A);    // MID
  putBits(cid_, 119, 104, 0x534D);  // OID "SM"
  const char* pnm = "SIMSD";
  for (unsigned i = 0; i < 5; ++i) putBits(cid_, 103 - 8 * i, 96 - 8 * i, uint8_t(pnm[i]));
  putBits(cid_, 63, 56, 0x10);           // PRV 1.0
  putBits(cid_, 55, 24, 0x0BADCAFE);     // PSN
  putBits(cid_, 19, 8, (24u << 4) | 6);  // MDT 2024-06
  sealRegister(cid_);
}

void SdCard::buildScr() {
  // SCR: structure 0; SD_SPEC, DATA_STAT_AFTER_ERASE 0, SD_SECURITY, SD_BUS_WIDTHS 1 and 4 bits.
  scr_ = {};
  switch (kind_) {
    case SdKind::SdscV1:
      scr_[0] = 0x01, scr_[1] = 0x25;
      break;
    case SdKind::SdscV2:
      scr_[0] = 0x02, scr_[1] = 0x25, scr_[2] = 0x80;
      break;
    case SdKind::Sdhc:
      scr_[0] = 0x02, scr_[1] = 0x35, scr_[2] = 0x80;
      break;
  }
}

// --- supply, time, faults

void SdCard::power(bool on) {
  if (on == powered_) return;
  powered_ = on;
  // Programming cut short by the supply leaves the old content.
  pending_.clear();
  pendingErase_.reset();
  busyUntil_ = 0;
  reset();
  state_ = on ? SdState::Idle : SdState::Ina;
}

// Leaves state_, pending_ and busyUntil_ alone: after goIdle, blocks already accepted still finish
// programming, while power clears them itself.
void SdCard::reset() {
  rca_ = 0;
  errors_ = 0;
  appNext_ = false;
  cmd8Seen_ = false;
  highCapacity_ = false;
  opCondTrials_ = 0;
  blockLen_ = 512;
  lines_ = 1;
  preErase_ = 0;
  multi_ = false;
  dataStopped_ = false;
  eraseFrom_.reset();
  eraseTo_.reset();
}

// Rcv counts because a multi-block write may be programming one block while it waits for the next.
// Dis counts because programming goes on while another card is selected.
bool SdCard::busy() const {
  return (state_ == SdState::Prg || state_ == SdState::Rcv || state_ == SdState::Dis) &&
         now() < busyUntil_;
}

void SdCard::settle() {
  const Femtos t = now();
  // done rises along the queue, since receiveBlock starts each block after busyUntil_, so the
  // first one not yet due ends the loop.
  while (!pending_.empty() && pending_.front().done <= t) {
    image_->writeBlock(pending_.front().block, pending_.front().bytes.data());
    pending_.pop_front();
  }
  if (pendingErase_ && pendingErase_->done <= t) {
    static const std::array<uint8_t, SdImage::kBlock> zeros{};
    for (uint64_t b = 0; b < pendingErase_->count; ++b)
      image_->writeBlock(pendingErase_->first + b, zeros.data());
    pendingErase_.reset();
  }
  // Prg and Dis end by time alone: no command is needed for the card to return to Tran or Stby.
  // Rcv stays, as the host may still send blocks.
  if (t >= busyUntil_) {
    if (state_ == SdState::Prg) state_ = SdState::Tran;
    if (state_ == SdState::Dis) state_ = SdState::Stby;
  }
}

// Puts accepted blocks into the image without waiting for their time. A done of 0 makes the erase
// due at once, so settle writes it too.
void SdCard::flush() {
  for (const Pending& p : pending_) image_->writeBlock(p.block, p.bytes.data());
  pending_.clear();
  if (pendingErase_) {
    pendingErase_->done = 0;
    settle();
  }
}

// For the faults that hold all along (busy, locked): asking is their effect.
bool SdCard::hasFault(SdFault::Kind kind) const {
  bool has = false;
  for (size_t i = 0; i < config_.faults.size(); ++i)
    if (config_.faults[i].kind == kind) {
      fired_.resize(config_.faults.size());
      fired_[i] = has = true;
    }
  return has;
}

// Turns f.at from a count that starts now into the card's running count, which faultHits compares.
// With 5 CMD17 answers given, an at of 1 becomes 6 and hits the next one. Busy and Locked have no
// count.
void SdCard::armFault(SdFault f) {
  using K = SdFault::Kind;
  switch (f.kind) {
    case K::CommandCrc:
      f.at += answered_[f.app][f.index & 0x3F];
      break;
    case K::CommandTimeout:
      f.at += heard_[f.app][f.index & 0x3F];
      break;
    case K::ReadCrc:
    case K::ReadTimeout:
      f.at += blocksOut_;
      break;
    case K::WriteCrc:
      f.at += blocksIn_;
      break;
    case K::R6Error:
      f.at += r6Answers_;
      break;
    case K::Busy:
    case K::Locked:
      break;
  }
  addFault(f);
}

// The count must match exactly, so a fault hits one event and not those after it. CommandCrc and
// CommandTimeout are counted per command, so they must match the command too.
bool SdCard::faultHits(SdFault::Kind kind, unsigned count, bool app, uint8_t index) {
  for (size_t i = 0; i < config_.faults.size(); ++i) {
    const SdFault& f = config_.faults[i];
    if (f.kind != kind || f.at != count) continue;
    if ((kind == SdFault::Kind::CommandCrc || kind == SdFault::Kind::CommandTimeout) &&
        (f.app != app || f.index != index))
      continue;
    fired_.resize(config_.faults.size());
    fired_[i] = true;
    return true;
  }
  return false;
}

uint32_t SdCard::status(SdState current) const {
  uint32_t s = errors_ | answerBits_ | uint32_t(current) << 9;
  if (hasFault(SdFault::Kind::Locked)) s |= CARD_IS_LOCKED;
  if (!busy()) s |= READY_FOR_DATA;
  return s;
}

// --- commands

SdResponse SdCard::command(uint8_t index, uint32_t argument) {
  index &= 0x3F;
  settle();
  SdLogEntry e;
  e.time = now();
  e.index = index;
  e.argument = argument;
  e.before = state_;
  const bool wasApp = appNext_;
  bool app = wasApp;
  const Command* c = app ? find(kAppCommands, index) : nullptr;
  if (!c) {  // an application command the card does not define is taken as the plain one
    app = false;
    c = find(kCommands, index);
  }
  e.app = app;
  e.name = c ? c->name : "";
  SdResponse r;
  if (takes(c, index, argument, app, wasApp)) {
    // The answer reports the state the command found, not the one the handler moves to: a CMD7
    // that selects the card answers with stby.
    const SdState before = state_;
    answerBits_ = app ? APP_CMD : 0;
    r2_ = nullptr;
    const Outcome outcome = (this->*c->handler)(argument);
    // An illegal command gets no answer; its bit waits in errors_ for the next answer that reports
    // it.
    if (outcome == Outcome::Illegal)
      errors_ |= ILLEGAL_COMMAND;
    else if (outcome != Outcome::Silent && c->response != SdResponseKind::None)
      r = answer(*c, index, app, before, e);
  }
  e.after = state_;
  log(e);
  return r;
}

bool SdCard::takes(const Command* c, uint8_t index, uint32_t argument, bool app, bool wasApp) {
  if (state_ == SdState::Ina) return false;
  // The application prefix holds for one command only, so the flag is cleared as soon as one is
  // heard; the timeout branch puts it back.
  appNext_ = false;
  if (faultHits(SdFault::Kind::CommandTimeout, ++heard_[app][index], app, index)) {
    appNext_ = wasApp;  // the card never heard it
    return false;
  }
  const bool locked = hasFault(SdFault::Kind::Locked);
  // The classes that read, write and erase are refused; 0, 7 and 8 still pass, so status and
  // identification go on working.
  const bool refusedLocked =
      locked && (c && (c->cls == 2 || c->cls == 4 || c->cls == 5 || c->cls == 6));
  if (!c || !(c->states & bit(state_)) || refusedLocked) {
    errors_ |= ILLEGAL_COMMAND;  // no answer; the next answer reports it
    return false;
  }
  // Before sendRelativeAddr has run, rca_ is 0, so an APP_CMD in Idle must carry address 0.
  if (c->addressed && (argument >> 16) != rca_) return false;  // for another card
  // A command that breaks into the erase sequence drops it. This comes after the address test, so
  // an addressed command for another card does not. SEND_STATUS may be sent in between.
  if ((eraseFrom_ || eraseTo_) && !app && index != 32 && index != 33 && index != 38 &&
      index != 13) {
    eraseFrom_.reset();
    eraseTo_.reset();
    errors_ |= ERASE_RESET;
  }
  return true;
}

SdResponse SdCard::answer(const Command& c, uint8_t index, bool app, SdState before,
                          SdLogEntry& e) {
  SdResponse r;
  r.present = true;
  e.answered = true;
  e.responseKind = c.response;
  // 17 bytes: a fixed first byte, then the whole register, whose own CRC and end bit serve as the
  // response's. The handler must have set r2_, which command cleared.
  if (c.response == SdResponseKind::R2) {
    r.length = 17;
    r.bytes[0] = 0x3F;
    std::memcpy(r.bytes + 1, r2_->data(), 16);
    for (unsigned i = 0; i < 4; ++i) e.payload[i] = word(r2_->data() + 4 * i);
  } else {
    uint32_t payload = payload_;
    if (c.response == SdResponseKind::R1 || c.response == SdResponseKind::R1b) {
      // The handler has already run, so errors it set for this command show in the command's own
      // answer.
      payload = status(before);
      errors_ = 0;  // reported: the error bits clear
    } else if (c.response == SdResponseKind::R6) {
      // R6 has room for 16 status bits: bits 23, 22 and 19 move to 15, 14 and 13, and 12..0 stay.
      // Only the three errors moved are cleared; others wait for an R1.
      uint32_t s = status(before);
      payload = uint32_t(rca_) << 16 | (s >> 8 & 0x8000) | (s >> 8 & 0x4000) | (s >> 6 & 0x2000) |
                (s & 0x1FFF);
      if (faultHits(SdFault::Kind::R6Error, ++r6Answers_)) payload |= 0x2000;
      errors_ &= ~(COM_CRC_ERROR | ILLEGAL_COMMAND | ERROR);
    }
    r.length = 6;
    // An R3 has no command index and no CRC, so fixed bits fill both places.
    r.bytes[0] = c.response == SdResponseKind::R3 ? 0x3F : index;
    putWord(r.bytes + 1, payload);
    r.bytes[5] = c.response == SdResponseKind::R3 ? 0xFF : uint8_t(crc7(r.bytes, 5) << 1 | 1);
    e.payload[0] = payload;
  }
  // An R3 carries no CRC: a bad one there would change nothing.
  const unsigned answers = ++answered_[app][index];
  if (c.response != SdResponseKind::R3 &&
      faultHits(SdFault::Kind::CommandCrc, answers, app, index)) {
    r.bytes[r.length - 1] ^= 0x02;
    e.badCrc = true;
  }
  return r;
}

SdCard::Outcome SdCard::goIdle(uint32_t) {
  reset();
  state_ = SdState::Idle;
  return Outcome::Silent;
}

SdCard::Outcome SdCard::allSendCid(uint32_t) {
  r2_ = &cid_;
  state_ = SdState::Ident;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendRelativeAddr(uint32_t) {
  rca_ = config_.rca;
  state_ = SdState::Stby;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::selectCard(uint32_t arg) {
  // The address decides between select and deselect. With its own address the card goes from Stby
  // to Tran, or from Dis back to Prg, so that programming still under way shows as busy.
  if ((arg >> 16) == rca_) {
    if (state_ == SdState::Stby) {
      state_ = SdState::Tran;
      return Outcome::Answer;
    }
    if (state_ == SdState::Dis) {
      state_ = SdState::Prg;
      return Outcome::Answer;
    }
    return Outcome::Illegal;
  }
  // Another card (or none) is selected: this one steps back, silently.
  if (state_ == SdState::Tran || state_ == SdState::Data) state_ = SdState::Stby;
  // Programming goes on after a deselect: the blocks stay in pending_, and settle moves Dis to
  // Stby when the time is up.
  if (state_ == SdState::Prg) state_ = SdState::Dis;
  multi_ = false;
  return Outcome::Silent;
}

SdCard::Outcome SdCard::sendIfCond(uint32_t arg) {
  if (kind_ == SdKind::SdscV1) return Outcome::Illegal;
  // Noted even when the voltage is refused below; sendOpCond requires it before it offers high
  // capacity.
  cmd8Seen_ = true;
  if (((arg >> 8) & 0xF) != 0x1) return Outcome::Silent;  // a supply the card cannot take
  payload_ = arg & 0xFFF;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendCsd(uint32_t) {
  r2_ = &csd_;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendCid(uint32_t) {
  r2_ = &cid_;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::stopTransmission(uint32_t) {
  // A write goes on programming what it took; busy() tells how long.
  state_ = state_ == SdState::Rcv ? SdState::Prg : SdState::Tran;
  multi_ = false;
  dataStopped_ = false;
  preErase_ = 0;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendStatus(uint32_t) { return Outcome::Answer; }

SdCard::Outcome SdCard::goInactive(uint32_t) {
  state_ = SdState::Ina;
  return Outcome::Silent;
}

SdCard::Outcome SdCard::setBlockLen(uint32_t arg) {
  if (arg == 0 || arg > SdImage::kBlock)
    errors_ |= BLOCK_LEN_ERROR;
  else if (kind_ != SdKind::Sdhc)  // high capacity: data blocks are always 512 bytes
    blockLen_ = arg;
  return Outcome::Answer;
}

// Turns a command's argument into a byte offset: 2 on a high-capacity card is byte 1024, while the
// other kinds take bytes, so there 1024 is the same place. On an error the bits go into errors_
// and the caller stays in Tran, with the answer showing why.
std::optional<uint64_t> SdCard::dataAddress(uint32_t arg, bool write) {
  uint32_t err = 0;
  uint64_t offset = 0;
  if (kind_ == SdKind::Sdhc) {
    if (arg >= image_->blocks()) err |= OUT_OF_RANGE;
    offset = uint64_t(arg) * SdImage::kBlock;
  } else {
    if (write && blockLen_ != SdImage::kBlock) err |= BLOCK_LEN_ERROR;  // no partial writes
    if (arg % blockLen_ != 0) err |= ADDRESS_ERROR;
    // Added in 64 bits, so an address near the top of the 32-bit range cannot wrap to a small one.
    if (uint64_t(arg) + blockLen_ > image_->size()) err |= OUT_OF_RANGE;
    offset = arg;
  }
  errors_ |= err;
  if (err) return std::nullopt;
  return offset;
}

SdCard::Outcome SdCard::readSingle(uint32_t arg) {
  if (auto a = dataAddress(arg, false)) {
    dataAddr_ = *a;
    source_ = Source::Image;
    multi_ = false;
    state_ = SdState::Data;
  }
  return Outcome::Answer;
}

SdCard::Outcome SdCard::readMultiple(uint32_t arg) {
  Outcome o = readSingle(arg);
  // readSingle leaves the state at Tran when it refuses the address, so multi_ is set only for a
  // read that started.
  multi_ = state_ == SdState::Data;
  return o;
}

SdCard::Outcome SdCard::writeSingle(uint32_t arg) {
  if (image_->writeProtected()) {
    errors_ |= WP_VIOLATION;
    return Outcome::Answer;
  }
  if (auto a = dataAddress(arg, true)) {
    dataAddr_ = *a;
    multi_ = false;
    dataStopped_ = false;
    wellWritten_ = 0;
    state_ = SdState::Rcv;
  }
  return Outcome::Answer;
}

SdCard::Outcome SdCard::writeMultiple(uint32_t arg) {
  Outcome o = writeSingle(arg);
  multi_ = state_ == SdState::Rcv;
  return o;
}

SdCard::Outcome SdCard::eraseStart(uint32_t arg) {
  // A byte address is rounded down to its block: 1000 is in block 1.
  uint64_t block = kind_ == SdKind::Sdhc ? arg : arg / SdImage::kBlock;
  if (block >= image_->blocks()) {
    errors_ |= OUT_OF_RANGE;
    return Outcome::Answer;
  }
  eraseFrom_ = block;
  eraseTo_.reset();
  return Outcome::Answer;
}

SdCard::Outcome SdCard::eraseEnd(uint32_t arg) {
  uint64_t block = kind_ == SdKind::Sdhc ? arg : arg / SdImage::kBlock;
  if (!eraseFrom_)
    errors_ |= ERASE_SEQ_ERROR;
  else if (block >= image_->blocks())
    errors_ |= OUT_OF_RANGE;
  else
    eraseTo_ = block;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::erase(uint32_t) {
  if (!eraseFrom_ || !eraseTo_) {
    errors_ |= ERASE_SEQ_ERROR;
  } else if (*eraseTo_ < *eraseFrom_) {
    errors_ |= ERASE_PARAM;
  } else if (image_->writeProtected()) {
    errors_ |= WP_VIOLATION;
  } else {
    // Both ends are included: 10 to 12 is 3 blocks. The whole range takes one programTime, and
    // settle writes the zeros when it ends.
    uint64_t count = *eraseTo_ - *eraseFrom_ + 1;
    busyUntil_ = std::max(now(), busyUntil_) + config_.programTime;
    pendingErase_ = Erase{*eraseFrom_, count, busyUntil_};
    state_ = SdState::Prg;
  }
  eraseFrom_.reset();
  eraseTo_.reset();
  return Outcome::Answer;
}

SdCard::Outcome SdCard::appCmd(uint32_t) {
  // takes has just cleared the flag, so setting it here makes the next command the application
  // one.
  appNext_ = true;
  answerBits_ = APP_CMD;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::setBusWidth(uint32_t arg) {
  if ((arg & 3) == 0) lines_ = 1;
  if ((arg & 3) == 2) lines_ = 4;
  return Outcome::Answer;
}

// Copies the bytes, since some callers pass a local array, and n must fit in regBlock_. The block
// goes out at the next sendBlock, after which the card returns to Tran.
void SdCard::startRegisterBlock(const uint8_t* bytes, unsigned n) {
  std::memcpy(regBlock_.data(), bytes, n);
  regLen_ = n;
  source_ = Source::Register;
  multi_ = false;
  state_ = SdState::Data;
}

SdCard::Outcome SdCard::sdStatus(uint32_t) {
  uint8_t s[64] = {};
  s[0] = lines_ == 4 ? 0x80 : 0x00;  // DAT_BUS_WIDTH
  s[8] = 0x02;                       // SPEED_CLASS 4
  s[10] = 0x90;                      // AU_SIZE 4 MiB
  startRegisterBlock(s, sizeof s);
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendNumWrBlocks(uint32_t) {
  uint8_t n[4];
  putWord(n, wellWritten_);
  startRegisterBlock(n, sizeof n);
  return Outcome::Answer;
}

SdCard::Outcome SdCard::setWrBlkEraseCount(uint32_t arg) {
  preErase_ = arg & 0x7FFFFF;
  return Outcome::Answer;
}

SdCard::Outcome SdCard::sendOpCond(uint32_t arg) {
  payload_ = kOcrVoltages;
  if ((arg & 0x00FFFFFF) == 0)
    return Outcome::Answer;  // an inquiry: tell the voltages, start nothing
  if ((arg & kOcrVoltages) == 0) {
    state_ = SdState::Ina;  // no supply window in common: the card gives up
    return Outcome::Silent;
  }
  ++opCondTrials_;
  // A host that sent no CMD8 cannot ask for high capacity, and a high-capacity card then
  // stays busy for ever.
  const bool hcs = (arg & OCR_CCS) && cmd8Seen_;
  // With powerUpTrials at 2, the first two calls answer without OCR_BUSY and the third can get it.
  // Inquiries returned earlier and do not count.
  const bool done = !hasFault(SdFault::Kind::Busy) && opCondTrials_ > config_.powerUpTrials &&
                    !(kind_ == SdKind::Sdhc && !hcs);
  if (done) {
    highCapacity_ = kind_ == SdKind::Sdhc;
    payload_ |= OCR_BUSY | (highCapacity_ ? OCR_CCS : 0);
    state_ = SdState::Ready;
  }
  return Outcome::Answer;
}

SdCard::Outcome SdCard::setClrCardDetect(uint32_t) { return Outcome::Answer; }

SdCard::Outcome SdCard::sendScr(uint32_t) {
  startRegisterBlock(scr_.data(), unsigned(scr_.size()));
  return Outcome::Answer;
}

// --- data

unsigned SdCard::sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) {
  settle();
  if (state_ != SdState::Data) return 0;
  SdLogEntry e;
  e.kind = SdLogEntry::BlockOut;
  e.time = now();
  e.lines = lines_;
  const unsigned len =
      source_ == Source::Register ? regLen_ : (kind_ == SdKind::Sdhc ? SdImage::kBlock : blockLen_);
  // The counter rises here, once per block asked for, and the ReadCrc test below uses the same
  // number. A lost block still moves the read on, as if it had been sent.
  if (faultHits(SdFault::Kind::ReadTimeout, ++blocksOut_)) {
    if (multi_)
      dataAddr_ += len;
    else
      state_ = SdState::Tran;
    log(e);
    return 0;
  }
  if (source_ == Source::Image && dataAddr_ + len > image_->size()) {
    errors_ |= OUT_OF_RANGE;  // a multi-block read ran off the card: shown in the CMD12 answer
    log(e);
    return 0;
  }
  uint8_t spill[SdImage::kBlock];
  // When the caller's buffer is too short, the whole block goes to spill first, because the CRC
  // must cover all of it.
  uint8_t* dst = capacity >= len ? data : spill;
  if (source_ == Source::Register)
    std::memcpy(dst, regBlock_.data(), len);
  else
    image_->read(dataAddr_, dst, len);
  crc16Lines(dst, len, lines_, crc);
  if (dst == spill) std::memcpy(data, spill, capacity);
  if (faultHits(SdFault::Kind::ReadCrc, blocksOut_))
    for (unsigned i = 0; i < lines_; ++i) crc[i] ^= 0x8000;
  if (multi_)
    dataAddr_ += len;
  else
    state_ = SdState::Tran;
  if (log_) {
    e.length = len;
    std::copy(crc, crc + 4, e.crc);
    log(e);
  }
  return std::min(len, capacity);
}

SdWriteAnswer SdCard::receiveBlock(const uint8_t* data, unsigned length, const uint16_t crc[4]) {
  settle();
  SdWriteAnswer a;
  SdLogEntry e;
  e.kind = SdLogEntry::BlockIn;
  e.time = now();
  e.lines = lines_;
  e.length = length;
  std::copy(crc, crc + 4, e.crc);
  auto done = [&](SdWriteAnswer::Status s) {
    a.status = s;
    e.status = s;
    log(e);
    return a;
  };
  if (state_ != SdState::Rcv || dataStopped_) return done(SdWriteAnswer::NoAnswer);
  uint16_t mine[4];
  crc16Lines(data, length, lines_, mine);
  // Only the CRCs of the lines in use are compared; a block of another length counts as bad too.
  bool good = length == SdImage::kBlock && std::equal(mine, mine + lines_, crc);
  if (faultHits(SdFault::Kind::WriteCrc, ++blocksIn_)) good = false;
  if (!good) {
    // The block is dropped; a multi-block write then ignores the rest until CMD12.
    if (multi_)
      dataStopped_ = true;
    else
      state_ = SdState::Tran;
    return done(SdWriteAnswer::CrcError);
  }
  if (dataAddr_ + SdImage::kBlock > image_->size()) {
    errors_ |= OUT_OF_RANGE;
    dataStopped_ = true;
    return done(SdWriteAnswer::WriteError);
  }
  const Femtos t = now();
  // Blocks queue behind each other: with a programTime of 100, one taken at 0 is done at 100, and
  // one taken at 30 is done at 200 with busy = 170.
  busyUntil_ = std::max(t, busyUntil_) + config_.programTime;
  Pending p{dataAddr_ / SdImage::kBlock, busyUntil_, {}};
  std::memcpy(p.bytes.data(), data, SdImage::kBlock);
  pending_.push_back(p);
  ++wellWritten_;
  a.busy = busyUntil_ - t;
  // A multi-block write stays in Rcv for the next block; stopTransmission moves it to Prg.
  if (multi_)
    dataAddr_ += SdImage::kBlock;
  else
    state_ = SdState::Prg;
  return done(SdWriteAnswer::Accepted);
}

// --- state

void SdFault::state(StateArchive& a) { a(kind, app, index, at); }

void SdCard::Pending::state(StateArchive& a) {
  a(block, done);
  a.bytes(bytes.data(), bytes.size());
}

void SdCard::Erase::state(StateArchive& a) { a(first, count, done); }

// Serves both saving and loading. A load checks the journal before any member is replaced, and
// restores the image only after the members have passed the checks below, so a state refused by
// them leaves the image's content untouched.
void SdCard::state(StateArchive& a) {
  SdImage::Journal journal;
  if (!a.isLoading()) journal = image_->journal();
  a(journal);
  if (a.isLoading()) image_->checkJournal(journal);
  std::vector<uint8_t> fired(fired_.begin(), fired_.end());
  a(kind_, powered_, cid_, csd_, scr_, state_, rca_, errors_, answerBits_, payload_, appNext_,
    cmd8Seen_, highCapacity_, opCondTrials_, blockLen_, lines_, preErase_);
  a(source_, multi_, dataStopped_, dataAddr_, regBlock_, regLen_, wellWritten_, eraseFrom_,
    eraseTo_, pending_, busyUntil_, pendingErase_);
  a(config_.faults, heard_, answered_, blocksOut_, blocksIn_, r6Answers_, fired);
  if (!a.isLoading()) return;
  fired_.assign(fired.begin(), fired.end());
  r2_ = nullptr;
  // What would index past a buffer or divide by zero.
  bool fits = state_ <= SdState::Ina && (lines_ == 1 || lines_ == 4) && blockLen_ >= 1 &&
              blockLen_ <= SdImage::kBlock && regLen_ <= regBlock_.size();
  // settle writes these blocks without a range check of its own, so bad numbers must stop here.
  for (const Pending& p : pending_) fits = fits && p.block < image_->blocks();
  // Subtracting first keeps the test right for huge values, where first + count could wrap.
  if (pendingErase_)
    fits = fits && pendingErase_->first <= image_->blocks() &&
           pendingErase_->count <= image_->blocks() - pendingErase_->first;
  if (!fits) throw StateError("the card stands where it cannot");
  image_->restore(journal);
}

}  // namespace sim
