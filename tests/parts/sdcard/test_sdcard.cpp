// The SD card model alone, on a fake clock: checksums, the protocol, the image, the faults.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "app/card_options.h"
#include "app/sd_log.h"
#include "model_state.h"
#include "sim/core/state.h"
#include "sim/parts/sdcard.h"
#include "sim/wires/sd_crc.h"

namespace {

using sim::SdCard;
using sim::SdFault;
using sim::SdKind;
using sim::SdState;
using sim::SdWriteAnswer;

// kHcs is bit 30 of the ACMD41 argument, by which the host says it can use high-capacity cards.
// kWindow holds a non-zero voltage window, which makes an ACMD41 a real power-up trial: an
// argument of 0 only inquires. kRca is the address the card publishes in its CMD3 answer,
// 0x1234xxxx.
constexpr uint32_t kHcs = 0x40000000, kWindow = 0x80100000, kRca = 0x1234;
// Addressed commands carry the card's address in the upper 16 bits, so this is 0x12340000.
constexpr uint32_t kRcaArg = kRca << 16;

// i * 7 repeats every 256 bytes, so on its own it would make all blocks equal. Adding i / 512
// shifts each block by its number: byte 0 of block 3 is 3 * 512 * 7 + 3, which is 3 modulo 256. A
// read of the wrong block therefore shows, up to 256 blocks apart.
std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 7 + i / 512);
  return v;
}

// Byte 0 of a response is the command index or 0x3F, and the payload follows with its high byte
// first: 11 00 00 09 00 gives 0x900. For an R2 this yields only the first four bytes of the
// register.
uint32_t payloadOf(const sim::SdResponse& r) {
  return uint32_t(r.bytes[1]) << 24 | uint32_t(r.bytes[2]) << 16 | uint32_t(r.bytes[3]) << 8 |
         r.bytes[4];
}

// A 128-bit register field, bits hi..lo, register bit 127 first in byte 0.
uint64_t field(const std::array<uint8_t, 16>& reg, unsigned hi, unsigned lo) {
  // The bits are gathered from the top down, so the field must be at most 64 bits wide or its
  // upper end is shifted out.
  uint64_t v = 0;
  // The decrement inside the test makes the body see b from hi down to lo inclusive, and ends the
  // loop properly for lo = 0 although b is unsigned. Bit 13, for example, lies in reg[15 - 1] =
  // reg[14] at bit 5.
  for (unsigned b = hi + 1; b-- > lo;) v = v << 1 | ((reg[15 - b / 8] >> (b % 8)) & 1u);
  return v;
}

// Bit-serial CRC16 over the bit sequence one DAT line carries: the plain definition.
uint16_t crc16Bits(const std::vector<bool>& bits) {
  // The register starts at 0 and the first bit sent goes in first. The model's faster CRC code is
  // held to this loop.
  uint16_t crc = 0;
  for (bool in : bits) {
    // The top bit has to be taken before the shift drops it.
    bool top = crc & 0x8000;
    crc = uint16_t(crc << 1);
    // Comparing the incoming bit with the old top bit is their XOR, so no 16 zero bits need to be
    // fed in after the data.
    if (in != top) crc ^= 0x1021;
  }
  return crc;
}

// A card, its image, its log and a clock that moves only when a test or cmd() moves it. The card's
// callbacks capture this, so a TestCard must stay where it was built; tests that need to pass one
// around hold it by unique_ptr.
struct TestCard {
  sim::Femtos now = 0;
  std::shared_ptr<sim::SdImage> image;
  std::unique_ptr<SdCard> card;
  std::vector<std::string> log;

  // The log callback is attached before power is applied, and the card comes out of the
  // constructor powered but not yet identified: toTran() or single commands do the rest.
  explicit TestCard(std::shared_ptr<sim::SdImage> img, sim::SdConfig cfg = {})
      : image(std::move(img)) {
    card = std::make_unique<SdCard>(image, std::move(cfg), [this] { return now; });
    card->onLog([this](const sim::SdLogEntry& e) { log.push_back(app::formatSdLog(e)); });
    card->power(true);
  }
  // Builds on an image held in memory, so that no file is involved and image->bytes() shows what
  // the card has written.
  TestCard(std::vector<uint8_t> bytes, sim::SdConfig cfg = {}, bool writeProtected = false)
      : TestCard(std::make_shared<sim::SdImage>(std::move(bytes), writeProtected), std::move(cfg)) {
  }

  // Each command takes 10 microseconds of the fake clock, moved before the card sees it: the first
  // command is logged at 0.010000 ms. That is well below the 250 microseconds a block programs
  // for, so a CMD13 sent right after a write still finds the card busy.
  sim::SdResponse cmd(uint8_t index, uint32_t arg) {
    now += 10 * sim::kFsPerMicro;
    return card->command(index, arg);
  }
  // The R1 of a command; ~0u when the card stays silent.
  uint32_t r1(uint8_t index, uint32_t arg) {
    // Silence has to differ from an answer whose payload is 0, hence all ones.
    sim::SdResponse r = cmd(index, arg);
    return r.present ? payloadOf(r) : ~0u;
  }
  uint32_t acmd(uint8_t index, uint32_t arg) {
    // Before CMD3 the card's address is 0, so this works during identification as well as after
    // it. The answer to CMD55 is dropped here: an error left by an earlier command is reported in
    // that answer and is gone when the ACMD's own answer is looked at.
    cmd(55, card->rca() << 16);
    return r1(index, arg);
  }
  // Reading the status has an effect: errors that are reported once are cleared by it, so a second
  // call right after shows the plain state.
  uint32_t status() { return r1(13, kRcaArg); }
  // Power-up, identification and selection, as the driver does them.
  void toTran() {
    // Expects a card with no address yet. Each command is legal only in the state the one before
    // it leaves: idle, ready after ACMD41, ident after CMD2, stby after CMD3, tran after CMD7.
    cmd(0, 0);
    // A version 1 card does not answer CMD8, and the host may then not claim high-capacity support
    // in ACMD41.
    bool v2 = cmd(8, 0x1AA).present;
    // Bit 31 of the answer says that power-up is finished. The limit of 100 rounds keeps a card
    // that never gets ready from hanging the test; the state check below then fails.
    for (int i = 0; i < 100 && !(acmd(41, kWindow | (v2 ? kHcs : 0)) & 0x80000000u); ++i) {
    }
    cmd(2, 0);
    cmd(3, 0);
    cmd(9, kRcaArg);
    cmd(7, kRcaArg);
    // A failed ASSERT returns from this function only; the calling test carries on with a card
    // that is not in tran.
    ASSERT_EQ(card->state(), SdState::Tran);
  }
  // Takes one block from the card, of at most n bytes, with the CRC of each data line.
  std::vector<uint8_t> read(unsigned n, uint16_t crc[4]) {
    std::vector<uint8_t> d(n);
    // sendBlock returns how many bytes it sent and the buffer is cut to that, so a card that has
    // nothing to send yields an empty vector.
    d.resize(card->sendBlock(d.data(), n, crc));
    return d;
  }
  // Sends one 512-byte block with a CRC for each line in use; lines must match the bus width the
  // card was set to. The clock is left alone, so an accepted block is still programming on return.
  SdWriteAnswer write(const uint8_t* data, unsigned lines, bool corrupt = false) {
    uint16_t crc[4];
    sim::crc16Lines(data, 512, lines, crc);
    // One flipped bit on the last line only: on a 4-line bus the CRCs of the other three lines
    // stay right, and the card must refuse the block all the same.
    if (corrupt) crc[lines - 1] ^= 1;
    return card->receiveBlock(data, 512, crc);
  }
};

// The process id keeps test processes that run side by side off each other's files, and the name
// does so for the tests within one process.
std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("sdcard_test_") + name + "_" + std::to_string(getpid())))
      .string();
}

// The size is taken first and the whole file is expected from a single read, so this is meant for
// the small images, not the 32 GiB sparse one.
std::string readWhole(const std::string& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::read(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
  return bytes;
}

// --- checksums

TEST(SdCrc, KnownValues) {
  // crc7() returns the bare seven bits. On the wire they are shifted up and followed by an end bit
  // of 1, which gives the token bytes named in the rows: 0x4A << 1 | 1 = 0x95.
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t crc7;
  } tokens[] = {
      {{0x40, 0, 0, 0, 0}, 0x4A},        // CMD0: token byte 0x95
      {{0x48, 0, 0, 0x01, 0xAA}, 0x43},  // CMD8 0x1AA: 0x87
      {{0x51, 0, 0, 0, 0}, 0x2A},        // CMD17 0: 0x55
      {{0x11, 0, 0, 0x09, 0x00}, 0x33},  // R1 of CMD17, status 0x900: 0x67
  };
  for (const Case& c : tokens) EXPECT_EQ(sim::crc7(c.bytes.data(), c.bytes.size()), c.crc7);

  std::vector<uint8_t> ones(512, 0xFF);
  EXPECT_EQ(sim::crc16(ones.data(), ones.size()), 0x7FA1);
  // The digits 1 to 9 are the usual check input for CRC routines; 0x31C3 belongs to polynomial
  // 0x1021 with a start value of 0.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(sim::crc16(digits, 9), 0x31C3);
}

TEST(SdCrc, FourLinesMatchTheBitsEachLineCarries) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  // The lengths 5 and 1 are there besides the usual block sizes to catch code that works on whole
  // words; with one byte each line carries just two bits.
  for (size_t n : {512u, 64u, 8u, 5u, 1u}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = uint8_t(rng());
    // On four lines the high nibble of a byte goes first and bit k of a nibble travels on DATk.
    // Byte 0xA5 puts 0 then 1 on DAT0 and 1 then 0 on DAT3.
    std::vector<bool> line[4];
    for (uint8_t b : data)
      for (int nibble : {b >> 4, b & 0xF})
        for (int k = 0; k < 4; ++k) line[k].push_back((nibble >> k) & 1);
    uint16_t crc[4];
    sim::crc16Wide(data.data(), n, crc);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(crc[k], crc16Bits(line[k])) << "DAT" << k << ", " << n << " bytes";
    // On one line the same bytes go out bit by bit, most significant first, and crc16() has to
    // agree with that sequence.
    std::vector<bool> serial;
    for (uint8_t b : data)
      for (int i = 7; i >= 0; --i) serial.push_back((b >> i) & 1);
    EXPECT_EQ(sim::crc16(data.data(), n), crc16Bits(serial));
  }
}

// --- identification

struct Step {
  // One row of an identification dialogue: the command as sent, then what the card must do with
  // it.
  uint8_t cmd;
  uint32_t arg;
  bool answered;
  uint32_t payload;  // ignored for R2
  // The state after the command. The status in an R1 or R6 shows the state before it, in bits 12
  // to 9, so CMD7 answers 0x700 (3, stby) while this field says Tran.
  SdState after;
};

TEST(SdCard, IdentificationOfEachKind) {
  sim::SdConfig cfg;
  // A single trial gives one busy answer, 0x00FF8000, before the card reports ready, which is what
  // the step lists below spell out.
  cfg.powerUpTrials = 1;
  // Ends on a CMD55 so that the last ACMD41, whose answer depends on the kind, can be appended to
  // each list.
  const std::vector<Step> v2Start = {
      {0, 0, false, 0, SdState::Idle},     {8, 0x1AA, true, 0x1AA, SdState::Idle},
      {55, 0, true, 0x120, SdState::Idle}, {41, kWindow | kHcs, true, 0x00FF8000, SdState::Idle},
      {55, 0, true, 0x120, SdState::Idle},
  };
  // Common to all kinds once they are ready. In the first CMD3 answer, 0x12344500, the low half
  // holds the illegal-command bit 0x4000, state ident as 2 << 9 = 0x400 and ready-for-data 0x100.
  const std::vector<Step> rest = {
      {2, 0, true, 0, SdState::Ident},
      {13, 0, false, 0, SdState::Ident},        // illegal before an address is published
      {3, 0, true, 0x12344500, SdState::Stby},  // ILLEGAL_COMMAND (bit 22) as R6 bit 14
      {3, 0, true, 0x12340700, SdState::Stby},  // again from stby: reported once
      {9, kRcaArg, true, 0, SdState::Stby},
      {13, kRcaArg, true, 0x700, SdState::Stby},
      {7, kRcaArg, true, 0x700, SdState::Tran},
      {13, kRcaArg, true, 0x900, SdState::Tran},
  };
  struct Kind {
    SdKind kind;
    std::vector<Step> steps;
  };
  std::vector<Kind> kinds = {
      {SdKind::Sdhc, v2Start},
      {SdKind::SdscV2, v2Start},
      {SdKind::SdscV1,
       {
           {0, 0, false, 0, SdState::Idle},
           {8, 0x1AA, false, 0, SdState::Idle},
           {55, 0, true, 0x00400120, SdState::Idle},  // the unanswered CMD8 was illegal
           {55, 0, true, 0x120, SdState::Idle},
           {41, kWindow, true, 0x00FF8000, SdState::Idle},
           {55, 0, true, 0x120, SdState::Idle},
       }},
  };
  // Bit 30 of the final answer tells a high-capacity card, so only the first list expects
  // 0xC0FF8000 and the two standard-capacity ones 0x80FF8000. The indices follow the order of the
  // kinds above.
  kinds[0].steps.push_back({41, kWindow | kHcs, true, 0xC0FF8000, SdState::Ready});
  kinds[1].steps.push_back({41, kWindow | kHcs, true, 0x80FF8000, SdState::Ready});
  kinds[2].steps.push_back({41, kWindow, true, 0x80FF8000, SdState::Ready});
  for (Kind& k : kinds) {
    SCOPED_TRACE(sim::sdKindName(k.kind));
    cfg.kind = k.kind;
    // 4 MiB of zeros serve all three kinds, since this test never looks at data.
    TestCard t(std::vector<uint8_t>(4 << 20), cfg);
    k.steps.insert(k.steps.end(), rest.begin(), rest.end());
    for (const Step& s : k.steps) {
      SCOPED_TRACE("CMD" + std::to_string(s.cmd));
      sim::SdResponse r = t.cmd(s.cmd, s.arg);
      ASSERT_EQ(r.present, s.answered);
      EXPECT_EQ(t.card->state(), s.after);
      // A silent card leaves no response bytes to check.
      if (!r.present) continue;
      // Only an R2 is 17 bytes long. Its checksum is the one inside the register, over the 15
      // register bytes after the leading 0x3F, unlike the short responses, where byte 0 is covered
      // too.
      if (r.length == 17) {
        EXPECT_EQ(r.bytes[0], 0x3F);
        EXPECT_EQ(r.bytes[16], sim::crc7(r.bytes + 1, 15) << 1 | 1);
      } else if (s.cmd == 41) {
        // An R3 carries no checksum: the index field and the last byte are all ones.
        EXPECT_EQ(r.bytes[0], 0x3F);
        EXPECT_EQ(r.bytes[5], 0xFF);
        EXPECT_EQ(payloadOf(r), s.payload);
      } else {
        EXPECT_EQ(r.length, 6);
        EXPECT_EQ(r.bytes[0], s.cmd);
        EXPECT_EQ(r.bytes[5], sim::crc7(r.bytes, 5) << 1 | 1);
        EXPECT_EQ(payloadOf(r), s.payload);
      }
    }
  }
}

TEST(SdCard, PowerUpTrials) {
  struct Case {
    const char* what;
    SdKind kind;
    // How many ACMD41s with a voltage window the card answers busy before it reports ready.
    unsigned trials;
    bool hcs;
    bool busyFault;
    int busyAnswers;  // -1: never ready within 200 trials
  } cases[] = {
      {"default", SdKind::Sdhc, 3, true, false, 3},
      {"configured", SdKind::SdscV2, 5, false, false, 5},
      {"sdhc asked without HCS", SdKind::Sdhc, 0, false, false, -1},
      {"busy fault", SdKind::SdscV2, 0, true, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SdConfig cfg;
    cfg.kind = c.kind;
    cfg.powerUpTrials = c.trials;
    // With the busy fault the card never gets ready although it has no trials to wait for.
    if (c.busyFault) cfg.faults.push_back(app::parseSdFault("busy"));
    TestCard t(std::vector<uint8_t>(1 << 20), cfg);
    t.cmd(0, 0);
    t.cmd(8, 0x1AA);
    EXPECT_EQ(t.acmd(41, 0), 0x00FF8000u);  // an inquiry is no trial
    // Counts the busy answers after the inquiry. With 3 trials the loop sees three and the fourth
    // attempt is ready; had the inquiry been counted, it would see only two.
    int busy = 0;
    while (busy < 200 && !(t.acmd(41, kWindow | (c.hcs ? kHcs : 0)) & 0x80000000u)) ++busy;
    // The cases that never get ready run into the limit of 200 and must still be in idle.
    EXPECT_EQ(busy, c.busyAnswers < 0 ? 200 : c.busyAnswers);
    EXPECT_EQ(t.card->state(), c.busyAnswers < 0 ? SdState::Idle : SdState::Ready);
  }
}

// --- card status

TEST(SdCard, StatusErrorsAndTheirClearing) {
  // State 4 in bits 12 to 9 plus the ready-for-data bit: 4 << 9 | 0x100. The 0xB00 in the rows is
  // the same with state 5, data.
  constexpr uint32_t tran = 0x900;
  struct Case {
    const char* what;
    SdKind kind;
    // Their answers are not checked; they only bring the card to the situation the row is about.
    std::vector<std::pair<uint8_t, uint32_t>> before;  // commands sent first
    uint8_t cmd;
    uint32_t arg;
    // An illegal command gets no answer, so its error first shows in the next status. An error the
    // command can report itself is in this answer and must be gone from the next.
    uint32_t r1;    // ~0u: no answer
    uint32_t next;  // the CMD13 after it
    SdState after;
  } cases[] = {
      {"sdhc block past the end",
       SdKind::Sdhc,
       {},
       17,
       2048,
       SdCard::OUT_OF_RANGE | tran,
       tran,
       SdState::Tran},
      {"sdhc last block", SdKind::Sdhc, {}, 17, 2047, tran, 0xB00, SdState::Data},
      {"sdsc byte past the end",
       SdKind::SdscV2,
       {},
       17,
       1 << 20,
       SdCard::OUT_OF_RANGE | tran,
       tran,
       SdState::Tran},
      {"misaligned",
       SdKind::SdscV2,
       {},
       17,
       100,
       SdCard::ADDRESS_ERROR | tran,
       tran,
       SdState::Tran},
      {"8-byte blocks align to 8", SdKind::SdscV2, {{16, 8}}, 17, 104, tran, 0xB00, SdState::Data},
      {"block length too long",
       SdKind::SdscV2,
       {},
       16,
       1024,
       SdCard::BLOCK_LEN_ERROR | tran,
       tran,
       SdState::Tran},
      {"no partial writes",
       SdKind::SdscV2,
       {{16, 8}},
       24,
       0,
       SdCard::BLOCK_LEN_ERROR | tran,
       tran,
       SdState::Tran},
      {"sdhc takes CMD16 8", SdKind::Sdhc, {{16, 8}}, 17, 3, tran, 0xB00, SdState::Data},
      {"illegal in tran",
       SdKind::Sdhc,
       {},
       2,
       0,
       ~0u,
       SdCard::ILLEGAL_COMMAND | tran,
       SdState::Tran},
      {"unknown command",
       SdKind::Sdhc,
       {},
       5,
       0,
       ~0u,
       SdCard::ILLEGAL_COMMAND | tran,
       SdState::Tran},
      {"another card's address", SdKind::Sdhc, {}, 13, 0x43210000, ~0u, tran, SdState::Tran},
      {"CMD12 outside a transfer",
       SdKind::Sdhc,
       {},
       12,
       0,
       ~0u,
       SdCard::ILLEGAL_COMMAND | tran,
       SdState::Tran},
      {"undefined ACMD is the plain command",
       SdKind::Sdhc,
       {{55, kRcaArg}},
       16,
       512,
       tran,
       tran,
       SdState::Tran},
      {"ACMD41 after selection",
       SdKind::Sdhc,
       {{55, kRcaArg}},
       41,
       kWindow,
       ~0u,
       SdCard::ILLEGAL_COMMAND | tran,
       SdState::Tran},
      {"erase sequence cut",
       SdKind::Sdhc,
       {{32, 1}},
       16,
       512,
       SdCard::ERASE_RESET | tran,
       tran,
       SdState::Tran},
      {"erase without its start",
       SdKind::Sdhc,
       {},
       38,
       0,
       SdCard::ERASE_SEQ_ERROR | tran,
       tran,
       SdState::Tran},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SdConfig cfg;
    cfg.kind = c.kind;
    // 1 MiB is 2048 blocks. The Sdhc rows address blocks, so 2047 is the last and 2048 is out of
    // range; the SdscV2 rows address bytes, so there 1 << 20 is the first address past the end.
    TestCard t(std::vector<uint8_t>(1 << 20), cfg);
    t.toTran();
    for (auto [i, a] : c.before) t.cmd(i, a);
    EXPECT_EQ(t.r1(c.cmd, c.arg), c.r1);
    // This CMD13 has to follow the tested command directly: it is the one that collects and clears
    // whatever error is outstanding.
    EXPECT_EQ(t.status(), c.next);
    EXPECT_EQ(t.card->state(), c.after);
    // Rows that leave the card in data are skipped, as its status stays 0xB00 until the block is
    // read.
    if (c.after == SdState::Tran) {
      EXPECT_EQ(t.status(), tran);  // reported once, then clear
    }
  }
}

TEST(SdCard, LockedCardRefusesDataCommands) {
  sim::SdConfig cfg;
  cfg.faults.push_back(app::parseSdFault("locked"));
  TestCard t(std::vector<uint8_t>(1 << 20), cfg);
  // The lock shows from the first answer on, before the card has an address. 0x120 is
  // ready-for-data plus APP_CMD in state idle.
  EXPECT_EQ(t.r1(55, 0), SdCard::CARD_IS_LOCKED | 0x120);
  t.toTran();
  // Identification, selection and CMD16 still work on a locked card; the block read below is
  // treated as illegal and gets no answer.
  EXPECT_EQ(t.r1(16, 512), SdCard::CARD_IS_LOCKED | 0x900);
  EXPECT_EQ(t.r1(17, 0), ~0u);
  // The lock bit is a condition rather than an event: unlike the illegal-command bit it comes back
  // in every answer checked here.
  EXPECT_EQ(t.status(), SdCard::CARD_IS_LOCKED | SdCard::ILLEGAL_COMMAND | 0x900);
}

// --- registers

TEST(SdCard, CsdTellsTheImageSize) {
  struct Case {
    SdKind kind;
    uint64_t bytes;
    // The block length as a power of two: 9 for 512 bytes, 10 for 1024. A CSD 1.0 card with
    // 512-byte blocks ends at 4096 << (7 + 2 + 9) = 1 GiB, so the 1.5 and 2 GiB rows need 10.
    unsigned readBlLen;
  } cases[] = {
      {SdKind::SdscV2, 1 << 20, 9},     {SdKind::SdscV1, 2048, 9},
      {SdKind::SdscV2, 1ull << 30, 9},  {SdKind::SdscV2, 3ull << 29, 10},  // 1.5 GiB
      {SdKind::SdscV2, 2ull << 30, 10}, {SdKind::Sdhc, 512 << 10, 9},
      {SdKind::Sdhc, 32ull << 30, 9},
  };
  const std::string path = tempPath("csd");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + sim::sdKindName(c.kind));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the empty file leaves a hole that reads as zeros, so on a file system with sparse
    // files even the 32 GiB row takes hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, off_t(c.bytes)), 0);
    ::close(fd);
    sim::SdConfig cfg;
    cfg.kind = c.kind;
    // The registers can be read from a card that was never powered, and a clock that stands still
    // will do.
    SdCard card(std::make_shared<sim::SdImage>(path, false), cfg, [] { return sim::Femtos(0); });
    const auto& csd = card.csd();
    EXPECT_EQ(csd[15], sim::crc7(csd.data(), 15) << 1 | 1);
    EXPECT_EQ(field(csd, 103, 96), 0x32u);  // TRAN_SPEED
    EXPECT_EQ(field(csd, 95, 84), 0x1B5u);  // CCC 0, 2, 4, 5, 7, 8
    EXPECT_EQ(field(csd, 83, 80), c.readBlLen);
    EXPECT_EQ(field(csd, 25, 22), c.readBlLen);  // WRITE_BL_LEN
    EXPECT_EQ(field(csd, 13, 13), 0u);           // PERM_WRITE_PROTECT
    // The two CSD layouts keep the capacity in different fields, so the kind decides how it is
    // read back.
    if (c.kind == SdKind::Sdhc) {
      EXPECT_EQ(field(csd, 127, 126), 1u);
      // The size is stated in units of 512 KiB, less one: 512 KiB gives a C_SIZE of 0 and 32 GiB
      // gives 65535.
      EXPECT_EQ((field(csd, 69, 48) + 1) << 19, c.bytes);
    } else {
      EXPECT_EQ(field(csd, 127, 126), 0u);
      // The capacity is (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes. C_SIZE
      // has 12 bits and the multiplier 3, which is why a size can be stated only in steps that
      // grow with the card.
      uint64_t cSize = field(csd, 73, 62), mult = field(csd, 49, 47);
      EXPECT_EQ((cSize + 1) << (mult + 2 + c.readBlLen), c.bytes);
    }
  }
  std::filesystem::remove(path);
}

// Any whole number of blocks is a card: the smallest the kind's CSD can state that holds it.
TEST(SdCard, CardOfAnyImageSize) {
  struct Case {
    // Left empty, the kind is chosen by the image's size.
    std::optional<SdKind> kind;
    // The card is the image rounded up to the unit its CSD can count in. 70000 KiB, for example,
    // is 2187.5 units of 32 KiB, so the card has 2188.
    uint64_t bytes, card;  // the image's size and the card's
  } cases[] = {
      {SdKind::SdscV2, 1 << 20, 1 << 20},                 // exact
      {SdKind::SdscV2, (1 << 20) + 512, 513 * 2048},      // C_SIZE 512, 2 KiB units
      {SdKind::SdscV1, 512, 512 * 4},                     // the smallest CSD 1.0 card
      {SdKind::SdscV2, 70000 * 1024, 2188ull * 32768},    // mkfs.fat -C 70000
      {SdKind::SdscV2, (2ull << 30) - 512, 2ull << 30},   // the largest
      {std::nullopt, (2ull << 30) + 512, 4097ull << 19},  // sdhc by size
      {SdKind::Sdhc, 512, 512 << 10},                     // one 512 KiB unit
      {SdKind::Sdhc, (32ull << 30) - 512, 32ull << 30},   // the largest
  };
  const std::string path = tempPath("size");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(c.bytes)), 0);
    ::close(fd);
    sim::SdConfig cfg;
    cfg.kind = c.kind;
    auto image = std::make_shared<sim::SdImage>(path, false);
    SdCard card(image, cfg, [] { return sim::Femtos(0); });
    const auto& csd = card.csd();
    // The capacity as a driver would work it out from the register, so that the CSD and the
    // image's own size are checked against the same number.
    uint64_t stated = card.kind() == SdKind::Sdhc
                          ? (field(csd, 69, 48) + 1) << 19
                          : (field(csd, 73, 62) + 1)
                                << (field(csd, 49, 47) + 2 + field(csd, 83, 80));
    EXPECT_EQ(stated, c.card);
    // Building the card sets the image to the card's size, while fileBlocks() still tells how much
    // of it the file backs.
    EXPECT_EQ(image->size(), c.card);
    EXPECT_EQ(image->fileBlocks(), c.bytes / 512);
    EXPECT_EQ(std::filesystem::file_size(path), c.bytes) << "the file is left as it is";
  }
  // What no card of the kind holds, and what is no image.
  struct Bad {
    // Each row must be refused while the image is opened or the card is built; both happen in the
    // one expression inside the try block.
    std::optional<SdKind> kind;
    uint64_t bytes;
    const char* says;
  } bad[] = {
      {SdKind::SdscV2, (2ull << 30) + 512, "more than the 2 GiB"},
      {SdKind::Sdhc, (32ull << 30) + 512, "more than the 32 GiB"},
      {std::nullopt, 0, "the image is empty"},
      {std::nullopt, 1000, "1000 bytes is not a whole number of 512-byte blocks"},
  };
  for (const Bad& c : bad) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(c.bytes)), 0);
    ::close(fd);
    sim::SdConfig cfg;
    cfg.kind = c.kind;
    try {
      SdCard card(std::make_shared<sim::SdImage>(path, false), cfg, [] { return sim::Femtos(0); });
      // Reached only if nothing was thrown.
      ADD_FAILURE() << c.bytes << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // The message must also name the file, since the user needs to know which image was refused.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(path);
  EXPECT_THROW(sim::SdImage("/nonexistent/card.img", false), sim::SdImageError);
  // The whole-block rule holds for images in memory too: 1000 bytes are not a multiple of 512.
  EXPECT_THROW(sim::SdImage(std::vector<uint8_t>(1000)), sim::SdImageError);
}

// Past the image's end the card reads zeros; a write there grows the file, or stays in memory.
TEST(SdCard, BlocksPastTheImageEnd) {
  const std::string path = tempPath("short");
  // 2049 blocks of 512 bytes. The card counts in units of four blocks here and rounds up to 513
  // units, so blocks 2049 to 2051 exist on the card but not in the file.
  const uint64_t kBytes = (1 << 20) + 512;  // a card of 1050624 bytes: 2052 blocks
  const std::vector<uint8_t> content = pattern(kBytes);
  // Each round writes the file anew, so the growth of the first round does not reach the snapshot
  // round.
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "snapshot" : "in place");
    {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
      ::close(fd);
    }
    sim::SdConfig cfg;
    cfg.kind = SdKind::SdscV2;
    TestCard t(std::make_shared<sim::SdImage>(path, snapshot), cfg);
    t.toTran();
    uint16_t crc[4];
    EXPECT_EQ(t.r1(17, (2049 - 1) * 512), 0x900u);  // the image's last block
    EXPECT_EQ(t.read(512, crc), std::vector<uint8_t>(content.end() - 512, content.end()));
    EXPECT_EQ(t.r1(17, 2051 * 512), 0x900u);  // the card's last
    EXPECT_EQ(t.read(512, crc), std::vector<uint8_t>(512));
    EXPECT_EQ(t.r1(17, 2052 * 512), SdCard::OUT_OF_RANGE | 0x900u) << "past the card";
    std::vector<uint8_t> data = pattern(512);
    EXPECT_EQ(t.r1(24, 2051 * 512), 0x900u);
    EXPECT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::Accepted);
    // A millisecond is longer than the programming time, so the block is in the image when the
    // next command is taken.
    t.now += sim::kFsPerMilli;
    EXPECT_EQ(t.r1(17, 2051 * 512), 0x900u);
    EXPECT_EQ(t.read(512, crc), data);
    // In place the file grows just far enough to hold the block written, and as that is the card's
    // last, to the whole card. The snapshot leaves the length alone.
    EXPECT_EQ(std::filesystem::file_size(path), snapshot ? kBytes : 2052 * 512);
    if (!snapshot) {
      std::string file = readWhole(path);
      // Blocks 2049 and 2050 were never written but now lie inside the file.
      EXPECT_TRUE(file.substr(kBytes, 1024) == std::string(1024, '\0')) << "the gap: zeros";
      EXPECT_TRUE(file.substr(2051 * 512) == std::string(data.begin(), data.end()));
    }
  }
  std::filesystem::remove(path);
}

TEST(SdCard, CidAndScr) {
  TestCard t(std::vector<uint8_t>(1 << 20));
  const auto& cid = t.card->cid();
  EXPECT_EQ(cid[15], sim::crc7(cid.data(), 15) << 1 | 1);
  EXPECT_EQ(field(cid, 127, 120), 0x5Au);
  EXPECT_EQ(field(cid, 119, 104), 0x534Du);
  EXPECT_EQ(std::string(cid.begin() + 3, cid.begin() + 8), "SIMSD");
  // The year is counted from 2000 in the upper eight bits and the month is the low four: 0x18 is
  // 24, then 6.
  EXPECT_EQ(field(cid, 19, 8), 0x186u);  // 2024, June

  t.toTran();
  EXPECT_EQ(t.r1(16, 8), 0x900u);
  EXPECT_EQ(t.acmd(51, 0), 0x920u);  // APP_CMD in the ACMD's answer
  EXPECT_EQ(t.card->state(), SdState::Data);
  uint16_t crc[4];
  // The SCR is sent as a data block of 8 bytes on the data line, with a CRC16 like any other
  // block.
  std::vector<uint8_t> scr = t.read(8, crc);
  EXPECT_EQ(scr, (std::vector<uint8_t>{0x02, 0x25, 0x80, 0, 0, 0, 0, 0}));  // SD_BUS_WIDTHS 0x5
  EXPECT_EQ(crc[0], sim::crc16(scr.data(), 8));
  EXPECT_EQ(t.card->state(), SdState::Tran);
  // The card is back in tran after the register, so asking for more data gets nothing.
  EXPECT_EQ(t.read(8, crc).size(), 0u);  // one block only
}

// --- data

TEST(SdCard, ReadsOnBothBusWidths) {
  for (unsigned lines : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(lines) + " lines");
    sim::SdConfig cfg;
    cfg.kind = SdKind::Sdhc;
    TestCard t(pattern(1 << 20), cfg);
    const auto& img = t.image->bytes();
    t.toTran();
    // Argument 2 selects four lines and 0 one line.
    EXPECT_EQ(t.acmd(6, lines == 4 ? 2 : 0), 0x920u);
    EXPECT_EQ(t.card->dataLines(), lines);
    uint16_t crc[4], want[4];

    EXPECT_EQ(t.r1(17, 3), 0x900u);
    std::vector<uint8_t> block = t.read(512, crc);
    ASSERT_EQ(block.size(), 512u);
    // An Sdhc card addresses blocks, so argument 3 means byte 3 * 512 of the image.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), img.begin() + 3 * 512));
    // The card's CRCs are compared for the lines in use only; the rest of the array has no meaning
    // on one line.
    sim::crc16Lines(block.data(), 512, lines, want);
    EXPECT_TRUE(std::equal(crc, crc + lines, want));
    EXPECT_EQ(t.card->state(), SdState::Tran);

    // A multi-block read runs to the end of the card, then sends nothing and reports it.
    EXPECT_EQ(t.r1(18, 2045), 0x900u);
    // The read starts three blocks before the end: 2045, 2046 and 2047 are the last of the 2048
    // blocks in 1 MiB.
    for (unsigned b = 2045; b < 2048; ++b) {
      block = t.read(512, crc);
      ASSERT_EQ(block.size(), 512u);
      EXPECT_TRUE(std::equal(block.begin(), block.end(), img.begin() + b * 512));
    }
    EXPECT_EQ(t.read(512, crc).size(), 0u);
    // Running off the end is an error no command has reported yet, so CMD12 is the first to carry
    // it. 0xB00 shows that the card was still in data when CMD12 came.
    EXPECT_EQ(t.r1(12, 0), SdCard::OUT_OF_RANGE | 0xB00);
    EXPECT_EQ(t.status(), 0x900u);
  }
}

TEST(SdCard, WritesProgramThenReturnToTran) {
  for (unsigned lines : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(lines) + " lines");
    sim::SdConfig cfg;
    cfg.kind = SdKind::SdscV2;
    TestCard t(std::vector<uint8_t>(1 << 20), cfg);
    // A reference to the image's live bytes, so the checks below see each block as soon as the
    // card has stored it.
    const auto& img = t.image->bytes();
    t.toTran();
    t.acmd(6, lines == 4 ? 2 : 0);
    std::vector<uint8_t> data = pattern(3 * 512);

    // One block: rcv, then prg for the programming time.
    EXPECT_EQ(t.r1(24, 1024), 0x900u);
    EXPECT_EQ(t.card->state(), SdState::Rcv);
    SdWriteAnswer a = t.write(data.data(), lines);
    EXPECT_EQ(a.status, SdWriteAnswer::Accepted);
    // The answer tells how long the card will hold the line busy, counted from now.
    EXPECT_EQ(a.busy, 250 * sim::kFsPerMicro);
    EXPECT_TRUE(t.card->busy());
    EXPECT_EQ(t.status(), 0xE00u);  // prg, not ready for data
    // The status above already took 10 microseconds, so adding the whole busy time lands past the
    // end of programming.
    t.now += a.busy;
    EXPECT_FALSE(t.card->busy());
    EXPECT_EQ(t.status(), 0x900u);
    // Looked at only after a command past the busy time, which is when the block is sure to have
    // been stored.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, img.begin() + 1024));

    // A bad CRC: refused, nothing written, back in tran.
    EXPECT_EQ(t.r1(24, 2048), 0x900u);
    EXPECT_EQ(t.write(data.data(), lines, true).status, SdWriteAnswer::CrcError);
    t.now += sim::kFsPerMilli;
    // A refused block starts no programming: after the single-block write the card needs no CMD12
    // to get back.
    EXPECT_EQ(t.status(), 0x900u);
    // The image began as zeros, so a single stored byte of the pattern other than 0 would show.
    EXPECT_TRUE(
        std::all_of(img.begin() + 2048, img.begin() + 2560, [](uint8_t b) { return b == 0; }));

    // Two blocks after ACMD23; CMD12 while the second programs: prg until it is done.
    EXPECT_EQ(t.acmd(23, 2), 0x920u);
    EXPECT_EQ(t.r1(25, 4096), 0x900u);
    EXPECT_EQ(t.write(data.data() + 512, lines).status, SdWriteAnswer::Accepted);
    // Sent without moving the clock, so the first block is still programming when the second
    // arrives.
    a = t.write(data.data() + 1024, lines);
    EXPECT_EQ(a.status, SdWriteAnswer::Accepted);
    EXPECT_GT(a.busy, 250 * sim::kFsPerMicro);  // queued behind the first
    EXPECT_EQ(t.r1(12, 0), 0xC00u);             // rcv, busy
    // State 7, prg, with the ready bit clear: CMD12 ended the transfer, not the programming.
    EXPECT_EQ(t.status(), 0xE00u);
    t.now += a.busy;
    EXPECT_EQ(t.status(), 0x900u);
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), img.begin() + 4096));
    EXPECT_EQ(t.acmd(22, 0), 0x920u);
    uint16_t crc[4];
    // ACMD22 returns the number of blocks written without error as four bytes, high byte first.
    // Both blocks of the last transfer count.
    EXPECT_EQ(t.read(4, crc), (std::vector<uint8_t>{0, 0, 0, 2}));
  }
}

TEST(SdCard, PowerLostWhileProgrammingKeepsTheOldBlock) {
  TestCard t(pattern(1 << 20));
  // A copy, because the comparison at the end reads the image again after the card had its chance
  // to change it.
  std::vector<uint8_t> before(t.image->bytes().begin(), t.image->bytes().begin() + 512);
  t.toTran();
  t.cmd(24, 0);
  // The fill differs from the start of the pattern (0, 7, 14), so a block that got through would
  // be noticed.
  std::vector<uint8_t> data(512, 0xA5);
  EXPECT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::Accepted);
  t.card->power(false);
  EXPECT_FALSE(t.cmd(13, kRcaArg).present);
  // The time passes with the power off. A programming deadline that had survived the power loss
  // would be over by now, and the block would be stored by one of the calls below.
  t.now += sim::kFsPerMilli;
  t.card->power(true);
  EXPECT_EQ(t.card->state(), SdState::Idle);
  // Flushed so that anything still waiting would reach the image before it is compared.
  t.card->flush();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), t.image->bytes().begin()));
}

TEST(SdCard, WriteProtectedCardTakesNoData) {
  TestCard t(std::vector<uint8_t>(1 << 20), {}, true);
  // The image's protection is carried into PERM_WRITE_PROTECT of the CSD.
  EXPECT_EQ(field(t.card->csd(), 13, 13), 1u);
  t.toTran();
  // The command is answered with the error rather than ignored, and the card stays in tran, so the
  // block sent next finds no one to take it.
  EXPECT_EQ(t.r1(24, 0), SdCard::WP_VIOLATION | 0x900);
  EXPECT_EQ(t.card->state(), SdState::Tran);
  std::vector<uint8_t> data(512, 1);
  EXPECT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::NoAnswer);
  EXPECT_EQ(t.r1(25, 0), SdCard::WP_VIOLATION | 0x900);
  // The erase range itself is accepted; only the erase command is refused.
  t.cmd(32, 0);
  t.cmd(33, 0);
  EXPECT_EQ(t.r1(38, 0), SdCard::WP_VIOLATION | 0x900);
}

// A write the file system refuses is the image's error, naming the file, not the card's.
TEST(SdCard, FailedWriteNamesTheImage) {
  const std::string path = tempPath("full");
  const uint64_t kBytes = 1 << 20;
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(kBytes) + 512), 0);  // a card of 2052 blocks
    ::close(fd);
  }
  sim::SdConfig cfg;
  cfg.kind = SdKind::SdscV2;
  TestCard t(std::make_shared<sim::SdImage>(path, false), cfg);
  t.toTran();
  // No file may grow past its size now: the block past the image's end cannot be written.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with EFBIG instead, the "File too large" in the expected
  // message.
  auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, or an unprivileged process could not
  // raise the soft one again afterwards.
  rlimit small = saved;
  // Exactly the file's present length: writes inside it still work, and block 2051 lies past it.
  small.rlim_cur = kBytes + 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<uint8_t> data = pattern(512);
  EXPECT_EQ(t.r1(24, 2051 * 512), 0x900u);
  // The card accepts the block before the file is touched, so the failure cannot show here.
  EXPECT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::Accepted);
  t.now += sim::kFsPerMilli;
  try {
    t.cmd(13, kRcaArg);  // the programming finishes: the block goes to the file
    ADD_FAILURE() << "the failed write passed";
  } catch (const sim::SdImageError& e) {
    EXPECT_EQ(std::string(e.what()), "SD card image " + path + ": write failed: File too large");
  }
  // The limit and the signal handler belong to the whole process, so both must be put back before
  // other tests write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, xfsz);
  t.card.reset();
  std::filesystem::remove(path);
}

// By the mode bits too: root may open any file for writing.
TEST(SdCard, ReadOnlyFileIsWriteProtected) {
  const std::string path = tempPath("ro");
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
  }
  ::chmod(path.c_str(), 0444);
  EXPECT_TRUE(sim::SdImage(path, false).writeProtected());
  // A snapshot keeps its writes in memory, so a file that cannot be written is no obstacle to it.
  EXPECT_FALSE(sim::SdImage(path, true).writeProtected());
  std::filesystem::remove(path);
}

TEST(SdCard, SparseImageInPlaceAndSnapshot) {
  const std::string path = tempPath("sparse");
  constexpr uint64_t kSize = 32ull << 30;
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    ::close(fd);
  }
  // Reads one block straight from the file, past the image class, and never loads the 32 GiB
  // around it.
  auto fileBlock = [&](uint64_t block) {
    std::vector<uint8_t> b(512);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), 512, off_t(block * 512)), 512);
    ::close(fd);
    return b;
  };
  // 32 GiB are 67108864 blocks, so the last number, 67108863, fits a command argument, while its
  // byte offset needs 64 bits.
  const uint32_t last = uint32_t(kSize / 512 - 1);
  std::vector<uint8_t> data = pattern(512);
  // In place comes first: it leaves a block in the file that the snapshot round then overwrites in
  // memory only.
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "snapshot" : "in place");
    TestCard t(std::make_shared<sim::SdImage>(path, snapshot));
    EXPECT_EQ(t.card->kind(), SdKind::Sdhc);
    t.toTran();
    std::vector<uint8_t> mine = data;
    // The first byte tells the rounds apart: 0 in place, 1 for the snapshot.
    mine[0] = snapshot;
    EXPECT_EQ(t.r1(24, last), 0x900u);
    EXPECT_EQ(t.write(mine.data(), 1).status, SdWriteAnswer::Accepted);
    t.now += sim::kFsPerMilli;
    EXPECT_EQ(t.r1(17, last), 0x900u);
    uint16_t crc[4];
    EXPECT_EQ(t.read(512, crc), mine);
    // The neighbour must still read as zeros, which shows that the write went to one block only.
    EXPECT_EQ(t.r1(17, last - 1), 0x900u);
    EXPECT_EQ(t.read(512, crc), std::vector<uint8_t>(512));
  }
  // The content of the in-place round. A 1 here in the file would mean that the snapshot had
  // written through.
  data[0] = 0;
  EXPECT_EQ(fileBlock(last), data);  // the snapshot's write stayed in memory
  EXPECT_EQ(std::filesystem::file_size(path), kSize);
  std::filesystem::remove(path);
}

// --- faults

TEST(SdFaults, EachFaultHitsOnlyItsEvent) {
  // Each fault names an event, what goes wrong and, after the @, which occurrence is hit; r6 and
  // acmd6, given without a number, hit the first one.
  sim::SdConfig cfg;
  cfg.kind = SdKind::Sdhc;
  for (const char* f : {"cmd13:crc@2", "cmd17:timeout@1", "r6:error", "read:crc@2",
                        "read:timeout@3", "write:crc@1", "acmd6:timeout"})
    cfg.faults.push_back(app::parseSdFault(f));
  TestCard t(pattern(1 << 20), cfg);
  t.cmd(0, 0);
  t.cmd(8, 0x1AA);
  // Enough rounds to pass the configuration's own busy answers, since CMD2 needs a card that is
  // ready.
  for (int i = 0; i < 4; ++i) t.acmd(41, kWindow | kHcs);
  t.cmd(2, 0);
  // The low half 0x2500 is the error bit 0x2000, state ident (2 << 9) and ready-for-data. The
  // address is published all the same, so CMD7 below can use it.
  EXPECT_EQ(t.r1(3, 0), 0x12342500u);  // ERROR in status bit 13
  t.cmd(7, kRcaArg);

  // The first CMD13 must come through whole; the fault waits for the second.
  sim::SdResponse r = t.cmd(13, kRcaArg);
  EXPECT_EQ(r.bytes[5], sim::crc7(r.bytes, 5) << 1 | 1);
  r = t.cmd(13, kRcaArg);
  EXPECT_TRUE(r.present);
  EXPECT_NE(r.bytes[5], sim::crc7(r.bytes, 5) << 1 | 1);
  EXPECT_EQ(r.bytes[5] & 1, 1);  // the end bit stays

  EXPECT_EQ(t.r1(17, 1), ~0u);  // not heard: no effect
  EXPECT_EQ(t.card->state(), SdState::Tran);
  EXPECT_EQ(t.status(), 0x900u);  // and no error either
  EXPECT_EQ(t.r1(55, kRcaArg), 0x920u);
  EXPECT_EQ(t.r1(6, 2), ~0u);  // ACMD6 lost: the card still expects an ACMD
  // Sent without another CMD55: that this is taken as ACMD6 shows that the lost one did not use up
  // the prefix.
  EXPECT_EQ(t.r1(6, 2), 0x920u);
  EXPECT_EQ(t.card->dataLines(), 4u);

  uint16_t crc[4], want[4];
  // One multi-block read meets both read faults: block 0 is right, block 1 has bad CRCs and block
  // 2 is missing.
  t.cmd(18, 0);
  for (unsigned b = 0; b < 3; ++b) {
    std::vector<uint8_t> block = t.read(512, crc);
    if (b == 2) {
      EXPECT_TRUE(block.empty());  // third block never comes
      continue;
    }
    sim::crc16Lines(block.data(), 512, 4, want);
    // All four lines are wrong in the bad block, not just one, so the comparison must hold on each
    // line for block 0 and fail on each for block 1.
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(crc[k] == want[k], b == 0) << "block " << b << " DAT" << k;
  }
  t.cmd(12, 0);

  std::vector<uint8_t> data(512, 0x77);
  t.cmd(24, 5);
  // The CRCs sent are correct: the refusal comes from the fault alone, and the same block is
  // accepted on the next try.
  EXPECT_EQ(t.write(data.data(), 4).status, SdWriteAnswer::CrcError);
  t.cmd(24, 5);
  EXPECT_EQ(t.write(data.data(), 4).status, SdWriteAnswer::Accepted);
}

// --- log

TEST(SdCard, LogLines) {
  sim::SdConfig cfg;
  cfg.kind = SdKind::Sdhc;
  // With no trials the first ACMD41 already gets the ready answer, which keeps the expected log
  // short.
  cfg.powerUpTrials = 0;
  TestCard t(pattern(1 << 20), cfg);
  t.cmd(0, 0);
  t.cmd(8, 0x1AA);
  t.acmd(41, kWindow | kHcs);
  t.cmd(2, 0);
  t.cmd(3, 0);
  t.cmd(7, kRcaArg);
  t.cmd(17, 1);
  uint16_t crc[4];
  t.read(512, crc);
  t.cmd(24, 1);
  t.write(pattern(512).data(), 1, true);
  // Address 0 is not this card's, so it stays silent and in tran. That it is in tran at all shows
  // that the refused write above ended the transfer.
  t.cmd(9, 0);
  t.card->power(false);
  t.cmd(13, kRcaArg);
  // CMD17 read block 1, so the CRC expected in the log is that of the second 512 bytes of the
  // pattern.
  const std::vector<uint8_t> two = pattern(1024), b1(two.begin() + 512, two.end());
  char block[16];
  std::snprintf(block, sizeof block, "0x%04X", sim::crc16(b1.data(), 512));
  // The log shows the CRC as received, and write() flipped its lowest bit, since one line is in
  // use.
  const uint16_t wrote = sim::crc16(pattern(512).data(), 512) ^ 1;
  char in[16];
  std::snprintf(in, sizeof in, "0x%04X", wrote);
  // Times advance by 10 microseconds with each command. Data blocks do not move the clock, so they
  // carry the time of the command before them.
  const std::vector<std::string> want = {
      "0.010000 ms CMD0 GO_IDLE_STATE arg 0x00000000 -> no response idle -> idle",
      "0.020000 ms CMD8 SEND_IF_COND arg 0x000001AA -> R7 0x000001AA idle -> idle",
      "0.030000 ms CMD55 APP_CMD arg 0x00000000 -> R1 0x00000120 idle -> idle",
      "0.040000 ms ACMD41 SD_SEND_OP_COND arg 0xC0100000 -> R3 0xC0FF8000 idle -> ready",
      "0.050000 ms CMD2 ALL_SEND_CID arg 0x00000000 -> R2 0x5A534D53494D5344100BADCAFE0186B1 ready "
      "-> ident",
      "0.060000 ms CMD3 SEND_RELATIVE_ADDR arg 0x00000000 -> R6 0x12340500 ident -> stby",
      "0.070000 ms CMD7 SELECT/DESELECT_CARD arg 0x12340000 -> R1b 0x00000700 stby -> tran",
      "0.080000 ms CMD17 READ_SINGLE_BLOCK arg 0x00000001 -> R1 0x00000900 tran -> data",
      std::string("0.080000 ms data block out 512 bytes crc ") + block,
      "0.090000 ms CMD24 WRITE_BLOCK arg 0x00000001 -> R1 0x00000900 tran -> rcv",
      std::string("0.090000 ms data block in 512 bytes crc ") + in + " crc error",
      "0.100000 ms CMD9 SEND_CSD arg 0x00000000 -> no response tran -> tran",
      "0.110000 ms CMD13 SEND_STATUS arg 0x12340000 -> no response ina -> ina",
  };
  EXPECT_EQ(t.log, want);
}

}  // namespace

// --- saved states

namespace {

// A card whose state is its section and its clock; what it answered and logged is the trace.
struct StateCard : TestCard {
  using TestCard::TestCard;
  // The clock travels with the card, because the card measures its programming time against it: a
  // load that left the clock behind would change when a block finishes. The log is not part of the
  // state.
  void state(sim::StateArchive& a) {
    a(now);
    card->state(a);
  }
};

// Turns an answer into trace text, with "-" for silence so that it cannot be mistaken for a
// payload of 0.
std::string hexOf(const sim::SdResponse& r) {
  if (!r.present) return "-";
  char b[16];
  std::snprintf(b, sizeof b, "%08X", payloadOf(r));
  return b;
}

// Saved at every step of a session (powering up with trials left, an ACMD pending, a register
// block waiting to go out, a multi-block write programming behind the host, an erase range
// half given, faults armed with counts running) and loaded into a fresh card on the same image
// or into the card that ran on: the same answers, blocks and log lines from there, the image
// as the uninterrupted card leaves it.
TEST(SdCardState, RoundTripsAtEveryStepOfASession) {
  using Step = std::function<std::string(StateCard&)>;
  // These helpers build the steps. The steps run long after the helper has returned, so they
  // capture their arguments by value.
  auto cmd = [](uint8_t i, uint32_t arg) {
    return [=](StateCard& t) { return hexOf(t.cmd(i, arg)); };
  };
  auto read = [](unsigned n) {
    return [=](StateCard& t) {
      uint16_t crc[4];
      std::vector<uint8_t> d = t.read(n, crc);
      // Every read in the session comes after ACMD6 has switched to four lines, so the CRCs of the
      // first and the last line both mean something.
      return std::to_string(d.size()) + "/" + std::to_string(crc[0]) + "/" + std::to_string(crc[3]);
    };
  };
  auto write = [](uint8_t fill, bool corrupt = false) {
    return [=](StateCard& t) {
      std::vector<uint8_t> data = pattern(512);
      // The first byte marks each write, so two blocks of the session cannot be confused in the
      // image or by their CRCs in the log.
      data[0] = fill;
      sim::SdWriteAnswer a = t.write(data.data(), t.card->dataLines(), corrupt);
      return std::to_string(a.status) + "/" + std::to_string(a.busy);
    };
  };
  // The busy flag goes into the trace. A wait of 0.1 ms is shorter than the 250 microseconds of
  // one block and leaves the card programming; 0.3 ms and 1 ms are there to let it finish.
  auto wait = [](double ms) {
    return [=](StateCard& t) {
      t.now += sim::fromMillis(ms);
      return std::to_string(t.card->busy());
    };
  };
  auto arm = [](const char* fault) {
    return [=](StateCard& t) {
      t.card->armFault(app::parseSdFault(fault));
      return std::string();
    };
  };
  // The order matters, since each step relies on the state left by the ones before it. An ACMD is
  // two steps, so a state is also taken between the CMD55 and the command it applies to. The last
  // steps reset the card while a block is programming.
  const std::vector<Step> steps = {cmd(0, 0),
                                   cmd(8, 0x1AA),
                                   cmd(55, 0),
                                   cmd(41, kWindow | kHcs),
                                   cmd(55, 0),
                                   cmd(41, kWindow | kHcs),
                                   cmd(55, 0),
                                   cmd(41, kWindow | kHcs),
                                   cmd(55, 0),
                                   cmd(41, kWindow | kHcs),
                                   cmd(2, 0),
                                   cmd(3, 0),
                                   cmd(9, kRcaArg),
                                   cmd(7, kRcaArg),
                                   arm("cmd13:crc@2"),
                                   arm("read:crc@1"),
                                   cmd(13, kRcaArg),
                                   cmd(55, kRcaArg),
                                   cmd(6, 2),
                                   cmd(55, kRcaArg),
                                   cmd(51, 0),
                                   read(8),
                                   cmd(17, 3),
                                   read(512),
                                   cmd(13, kRcaArg),
                                   cmd(55, kRcaArg),
                                   cmd(23, 3),
                                   cmd(25, 4),
                                   write(1),
                                   write(2),
                                   wait(0.1),
                                   write(3, true),
                                   write(4),
                                   cmd(12, 0),
                                   cmd(13, kRcaArg),
                                   wait(1),
                                   cmd(24, 9),
                                   write(5),
                                   wait(0.3),
                                   cmd(32, 20),
                                   cmd(33, 22),
                                   cmd(38, 0),
                                   cmd(13, kRcaArg),
                                   wait(1),
                                   cmd(18, 4),
                                   read(512),
                                   read(512),
                                   cmd(12, 0),
                                   cmd(55, kRcaArg),
                                   cmd(22, 0),
                                   read(4),
                                   cmd(24, 2),
                                   write(6),
                                   cmd(0, 0),
                                   cmd(13, kRcaArg)};
  sim::SdConfig cfg;
  cfg.kind = SdKind::Sdhc;
  // Hits the second block written, write(2) in the middle of the CMD25 transfer; write(3) is then
  // refused for its own bad CRC.
  cfg.faults.push_back(app::parseSdFault("write:crc@2"));
  expectRoundTrips(
      steps.size(), [&] { return std::make_unique<StateCard>(pattern(64 * 512), cfg); },
      [&](StateCard& t, size_t from, size_t to) {
        std::string trace;
        for (size_t i = from; i < to; ++i) {
          trace += std::to_string(i) + ":" + steps[i](t) + " ";
          // The log lines are put right after the step that caused them and then cleared, so a
          // trace covers exactly the steps from..to and two runs split at different places can be
          // compared.
          for (const std::string& line : t.log) trace += line + "\n";
          t.log.clear();
        }
        return trace;
      });
}

// Blocks 3, 5 and 9 written and programmed at state-taking time, 5 and 12 after it.
struct Writes {
  std::vector<uint8_t> image;
  std::vector<std::vector<uint8_t>> atState;  // the image then
  explicit Writes(size_t blocks) : image(pattern(blocks * 512)) {}
  // Writes one block of a single value and sees it stored. On the standard-capacity cards used
  // here the argument is a byte address, so callers pass the block number times 512.
  static void put(TestCard& t, uint32_t block, uint8_t fill) {
    t.cmd(24, block);
    std::vector<uint8_t> data(512, fill);
    ASSERT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::Accepted);
    // Longer than the programming time. The status after it gives the card the command on which it
    // stores the block, so nothing is pending when this returns.
    t.now += sim::kFsPerMilli;
    t.status();  // programmed by now
  }
};

// The journal holds the blocks written since the run began, each with its content at the
// state; the identity is of the image as found, however much has been written since.
TEST(SdCardState, TheJournalHoldsOnlyTheWrittenBlocks) {
  sim::SdConfig cfg;
  cfg.kind = SdKind::SdscV2;
  const std::vector<uint8_t> found = pattern(64 * 512);
  TestCard t(found, cfg);
  t.toTran();
  // Block 3 is written twice, so the journal must keep one entry for it, with the later content
  // 0xB3 and not 0xA3.
  for (auto [block, fill] : {std::pair{3u, 0xA3}, {9u, 0xA9}, {3u, 0xB3}})
    Writes::put(t, block * 512, uint8_t(fill));
  sim::SdImage::Journal j = t.image->journal();
  std::vector<std::pair<uint64_t, uint8_t>> blocks;
  for (const auto& b : j.blocks) {
    blocks.emplace_back(b.number, b.bytes[0]);
    EXPECT_TRUE(
        std::all_of(b.bytes.begin(), b.bytes.end(), [&](uint8_t x) { return x == b.bytes[0]; }));
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<uint64_t, uint8_t>>{{3, 0xB3}, {9, 0xA9}}));
  // The hash is of the bytes before any write, although three writes have been made by now.
  EXPECT_EQ(j.identity, sim::Sha256::of(found.data(), found.size()));
  // The card's section is the journal and the card's own fields: no whole image in it.
  EXPECT_LT(savedState(*t.card).size(), 3 * 512 + 1024);
}

// Loaded into the card that ran on, a state takes back every write made after it: in memory,
// in the file (its length too, where a later write lay past the file's end) and in a snapshot's
// overlay; loaded into a fresh card on a copy of the image as found, it writes the state's
// blocks back.
TEST(SdCardState, LoadingTakesLaterWritesBack) {
  const std::string path = tempPath("journal"), copy = tempPath("journal_copy");
  // 41 blocks: the card holds 44 (a whole number of its units), so block 42 lies past the
  // file's end.
  const std::vector<uint8_t> found = pattern(41 * 512);
  auto makeFile = [&](const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(found.data(), 1, found.size(), f);
    std::fclose(f);
  };
  enum class Where { Memory, File, Snapshot };
  for (Where where : {Where::Memory, Where::File, Where::Snapshot}) {
    SCOPED_TRACE(int(where));
    makeFile(path);
    auto image = where == Where::Memory
                     ? std::make_shared<sim::SdImage>(found)
                     : std::make_shared<sim::SdImage>(path, where == Where::Snapshot);
    sim::SdConfig cfg;
    cfg.kind = SdKind::SdscV2;
    TestCard t(image, cfg);
    // A card of this size counts in units of 2 KiB, four blocks, so 41 blocks become 11 units.
    ASSERT_EQ(image->blocks(), 44u);
    t.toTran();
    // Reads the whole card through the image, so it includes a snapshot's overlay and the blocks
    // past the file's end.
    auto content = [&] {
      std::vector<uint8_t> all(image->blocks() * 512);
      image->read(0, all.data(), all.size());
      return all;
    };
    Writes::put(t, 3 * 512, 0x13);
    Writes::put(t, 5 * 512, 0x15);
    const std::vector<uint8_t> state = savedState(*t.card), then = content();
    const std::string fileThen = readWhole(path);
    // Three cases of a later write: block 5 was already written when the state was taken and must
    // return to 0x15, block 12 was untouched and must return to what was found, and block 42 makes
    // the file longer.
    Writes::put(t, 5 * 512, 0x25);
    Writes::put(t, 12 * 512, 0x22);
    Writes::put(t, 42 * 512, 0x42);
    // Makes sure that the later writes did change something; otherwise the comparison after the
    // load would prove nothing.
    ASSERT_NE(content(), then);
    // Only the card's section goes back; the test's clock stays where it is. That does no harm, as
    // no block was programming when the state was taken.
    loadState(*t.card, state);
    EXPECT_EQ(content(), then);
    // In place the file has to match the state, its length included. In the other two cases it was
    // never written and still holds what makeFile() put there.
    EXPECT_EQ(readWhole(path),
              where == Where::File ? fileThen : std::string(found.begin(), found.end()));
    EXPECT_EQ(savedState(*t.card), state);
    // On, as if never loaded: the later writes happen again.
    Writes::put(t, 42 * 512, 0x42);
    // Writing block 42 again extends the file through that block, to 43 blocks and not to the
    // card's 44.
    EXPECT_EQ(readWhole(path).size(), where == Where::File ? 43 * 512 : found.size());
    if (where != Where::File) continue;
    // A fresh card on the image as found gets the state's blocks.
    makeFile(copy);
    // This card has not been through identification; everything it knows comes from the state, and
    // blocks 3 and 5 come from the journal.
    TestCard fresh(std::make_shared<sim::SdImage>(copy, false), cfg);
    loadState(*fresh.card, state);
    EXPECT_EQ(readWhole(copy), fileThen);
    EXPECT_EQ(savedState(*fresh.card), state);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(copy);
}

// A state of another image (or of this one after a run wrote to it), or of another kind of card,
// is refused before the card or the image changes.
TEST(SdCardState, AStateOfAnotherImageIsRefused) {
  sim::SdConfig cfg;
  cfg.kind = SdKind::SdscV2;
  TestCard t(pattern(64 * 512), cfg);
  t.toTran();
  Writes::put(t, 3 * 512, 0x13);
  const std::vector<uint8_t> state = savedState(*t.card);
  std::vector<uint8_t> other = pattern(64 * 512);
  // One bit, in a block the saved run never wrote. The journal alone would not reveal the
  // difference; only the image's identity does.
  other[7 * 512] ^= 1;
  TestCard o(other, cfg);
  const std::vector<uint8_t> before = savedState(*o.card);
  EXPECT_THROW(loadState(*o.card, state), sim::StateError);
  // Block 3 of the journal must not have been written before the refusal.
  EXPECT_EQ(o.image->bytes(), other);
  EXPECT_EQ(savedState(*o.card), before);
  // The same image in a card of another kind.
  cfg.kind = SdKind::SdscV1;
  // The image bytes match here, so this refusal is due to the kind alone.
  TestCard v1(pattern(64 * 512), cfg);
  const std::vector<uint8_t> v1Before = savedState(*v1.card);
  EXPECT_THROW(loadState(*v1.card, state), sim::StateError);
  EXPECT_EQ(savedState(*v1.card), v1Before);
}

// A card's fields damaged in its section, each at its bound: refused where the card would index
// past a buffer or the image, or divide by zero; the image is left as it was and the good state
// loads back whole.
TEST(SdCardState, FieldsPastTheirBoundsAreRefused) {
  sim::SdConfig cfg;
  cfg.kind = SdKind::SdscV2;
  // Two cards that differ in one field: where their sections first (or last) differ is its place.
  using Step = std::function<void(TestCard&)>;
  struct Pair {
    // Card a is the one the cases damage and load into; b serves only to find the field's place,
    // at, in the saved bytes.
    std::unique_ptr<TestCard> a, b;
    size_t at;
  };
  // Both cards get the same image, the same start and a step that sends the same number of
  // commands, so their clocks agree and the sections differ only in what the step changed.
  auto pairOf = [&](const Step& a, const Step& b, bool last) {
    Pair p{std::make_unique<TestCard>(pattern(64 * 512), cfg),
           std::make_unique<TestCard>(pattern(64 * 512), cfg), 0};
    p.a->toTran();
    p.b->toTran();
    a(*p.a);
    b(*p.b);
    std::vector<uint8_t> x = savedState(*p.a->card), y = savedState(*p.b->card);
    // Offsets can be compared only if both sections have the same length.
    EXPECT_EQ(x.size(), y.size());
    std::vector<size_t> differ;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
      if (x[i] != y[i]) differ.push_back(i);
    EXPECT_FALSE(differ.empty());
    // The first or last differing byte is taken as the field's lowest one, as the values are
    // stored low byte first and the ones chosen differ in that byte.
    if (!differ.empty()) p.at = last ? differ.back() : differ.front();
    return p;
  };
  auto writeTo = [](uint32_t addr) {
    // The clock is not moved after the write, so the block is still pending when the section is
    // saved.
    return [addr](TestCard& t) {
      t.cmd(24, addr);
      std::vector<uint8_t> data(512, 0x5A);
      ASSERT_EQ(t.write(data.data(), 1).status, SdWriteAnswer::Accepted);  // still programming
    };
  };
  // CMD7 with address 0 deselects the card, so one section says stby where the other says tran.
  Pair state = pairOf([](TestCard& t) { t.status(); }, [](TestCard& t) { t.cmd(7, 0); }, false);
  Pair blockLen =
      pairOf([](TestCard& t) { t.r1(16, 8); }, [](TestCard& t) { t.r1(16, 16); }, false);
  // Arguments 0 and 2 leave the cards on one and on four lines, so the stored values are 1 and 4.
  Pair lines = pairOf([](TestCard& t) { t.acmd(6, 0); }, [](TestCard& t) { t.acmd(6, 2); }, false);
  // The pending block is the last field that tells the two apart (the data address comes first).
  Pair pending = pairOf(writeTo(3 * 512), writeTo(5 * 512), true);
  // 64 blocks on this image: 63 is the last pending block that may load and 64 the first that may
  // not.
  const uint64_t blocks = pending.a->image->blocks();
  struct Case {
    const char* what;
    Pair& in;
    // The field's size in bytes in the section. All of them are overwritten, so no high byte of
    // the old value is left over.
    size_t width;
    uint64_t value;
    bool refused;
  };
  for (const Case& c : {
           Case{"block length 0", blockLen, 4, 0, true},
           Case{"block length 1", blockLen, 4, 1, false},
           Case{"block length 512", blockLen, 4, 512, false},
           Case{"block length 513", blockLen, 4, 513, true},
           Case{"1 data line", lines, 4, 1, false},
           Case{"2 data lines", lines, 4, 2, true},
           Case{"4 data lines", lines, 4, 4, false},
           Case{"the last state", state, 1, uint64_t(SdState::Ina), false},
           Case{"a state past the last", state, 1, uint64_t(SdState::Ina) + 1, true},
           Case{"pending at the last block", pending, 8, blocks - 1, false},
           Case{"pending past the image's end", pending, 8, blocks, true},
       }) {
    SCOPED_TRACE(c.what);
    TestCard& t = *c.in.a;
    const std::vector<uint8_t> good = savedState(*t.card), image = t.image->bytes();
    std::vector<uint8_t> bad = good;
    // Keeps the patch within the section should the field's place have been found wrongly.
    ASSERT_LE(c.in.at + c.width, bad.size());
    // Low byte first: 513 in a field of four bytes becomes 01 02 00 00.
    for (size_t i = 0; i < c.width; ++i) bad[c.in.at + i] = uint8_t(c.value >> (8 * i));
    if (c.refused) {
      EXPECT_THROW(loadState(*t.card, bad), sim::StateError);
      EXPECT_EQ(t.image->bytes(), image);
    } else {
      EXPECT_NO_THROW(loadState(*t.card, bad));
      // Saving again must give the patched bytes, which shows that the value was really taken over
      // and not replaced by a default.
      EXPECT_EQ(savedState(*t.card), bad);
    }
    // Several cases share one card, so each puts the good state back; after a refusal this also
    // shows that the card can still load.
    loadState(*t.card, good);
    EXPECT_EQ(savedState(*t.card), good);
  }
}

}  // namespace
