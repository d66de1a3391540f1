// The SDIO controller model at register level, against a scripted card: registers, command
// path timing and flags, data path in 1 and 4 lines, errors, DMA through DMA2 stream 3.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "board_fixture.h"
#include "scripted_card.h"
#include "state_round_trip.h"
#include "sim/wires/sd_crc.h"
#include "stm32f4xx.h"

namespace {

using sim::Femtos;
using sim::Sdio;

sim::SdResponse r3(uint32_t ocr) {
  sim::SdResponse r = shortAnswer(0x3F, ocr);
  r.bytes[5] = 0xFF;
  return r;
}

sim::SdResponse r2(const uint8_t (&reg)[15]) {
  sim::SdResponse r;
  r.present = true;
  r.length = 17;
  r.bytes[0] = 0x3F;
  std::copy(reg, reg + 15, r.bytes + 1);
  r.bytes[16] = uint8_t(sim::crc7(reg, 15) << 1 | 1);
  return r;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

constexpr uint32_t kShort = 1u << 6, kLong = 3u << 6;
constexpr uint32_t kReadBlock512 = Sdio::DTEN | Sdio::DTDIR | (9u << 4);
constexpr uint32_t kWriteBlock512 = Sdio::DTEN | (9u << 4);
constexpr uint32_t kStream3 = 0x40026400 + 0x10 + 0x18 * 3;
constexpr uint32_t kTcif3 = 1u << 27, kTeif3 = 1u << 25;

class SdioTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    start();
  }
  void start() {
    SystemInit();
    ASSERT_EQ(board().rcc.pll48(), 48'000'000u);
    board().write(0x40023844, 4,
                  board().read(0x40023844, 4) | sim::soc::kSdio.rcc.mask);   // APB2ENR SDIOEN
    board().write(0x40023830, 4, board().read(0x40023830, 4) | (1u << 22));  // AHB1ENR DMA2EN
    board().attachCard(&card);
    board().setTimeLimit(board().now() +
                         sim::kFsPerSecond);  // a flag that never comes fails the test
  }
  uint32_t rd(uint32_t off) { return board().read(sim::soc::kSdio.base + off, 4); }
  void wr(uint32_t off, uint32_t v) { board().write(sim::soc::kSdio.base + off, 4, v); }
  void powerOn(uint32_t clkcr) {
    wr(Sdio::POWER, 3);
    wr(Sdio::CLKCR, Sdio::CLKEN | clkcr);
  }
  void send(uint8_t index, uint32_t arg, uint32_t response) {
    wr(Sdio::ARG, arg);
    wr(Sdio::CMD, Sdio::CPSMEN | response | index);
  }
  // Runs board time until one of `flags` shows in the stored status; returns when.
  Femtos until(uint32_t flags) {
    while (!(board().sdio.at(Sdio::STA) & flags)) board().waitForEvent();
    return board().now();
  }
  static Femtos clocks(uint64_t n, uint64_t hz) {
    return Femtos(((unsigned __int128)n * sim::kFsPerSecond + hz - 1) / hz);
  }
  // The driver's polled read: 8 words at half full, then the rest while data is available.
  std::vector<uint8_t> pollRead(uint32_t endFlags) {
    std::vector<uint32_t> words;
    uint32_t sta;
    while (endFlags && !((sta = rd(Sdio::STA)) & endFlags))
      if (sta & Sdio::RXFIFOHF)
        for (int i = 0; i < 8; ++i) words.push_back(rd(Sdio::FIFO));
    while (rd(Sdio::STA) & Sdio::RXDAVL) words.push_back(rd(Sdio::FIFO));
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
  }
  void polledWrite(const std::vector<uint8_t>& data, uint32_t endFlags) {
    size_t sent = 0;
    while (!(rd(Sdio::STA) & endFlags)) {
      if (!(rd(Sdio::STA) & Sdio::TXFIFOHE) || sent >= data.size()) continue;
      for (int i = 0; i < 8 && sent < data.size(); ++i, sent += 4) {
        uint32_t w;
        std::memcpy(&w, data.data() + sent, 4);
        wr(Sdio::FIFO, w);
      }
    }
  }
  // DMA2 stream 3 as the driver sets it up: channel 4, words, memory increment, the
  // peripheral as flow controller, FIFO with threshold full, 4-beat bursts.
  void dmaStream3(uint32_t dir, uint32_t memory, uint32_t channel = 4) {
    board().write(0x40026408, 4, 0x0F400000);  // LIFCR: stream 3's flags
    board().write(kStream3 + 0x00, 4, 0);
    board().write(kStream3 + 0x08, 4, sim::soc::kSdio.base + Sdio::FIFO);
    board().write(kStream3 + 0x0C, 4, memory);
    board().write(kStream3 + 0x14, 4, 0x07);  // DMDIS, FTH full
    uint32_t cr = channel << 25 | 1u << 23 | 1u << 21 | 3u << 16 | 2u << 13 | 2u << 11 | 1u << 10 |
                  dir << 6 | 1u << 5;
    board().write(kStream3, 4, cr);
    board().write(kStream3, 4, cr | 1);
  }
  uint32_t lisr() { return board().read(0x40026400, 4); }

  ScriptedCard card;
};

TEST_F(SdioTest, ResetImageAndAccessKinds) {
  struct Row {
    uint32_t offset;
    uint32_t afterAllOnes;  // what reads back after writing 0xFFFFFFFF (0 for read-only)
  };
  // CMD and DCTRL take writes that start a path; they get their own tests.
  const Row rows[] = {
      {Sdio::POWER, 0x3},       {Sdio::CLKCR, 0x7FFF}, {Sdio::ARG, 0xFFFFFFFF},
      {Sdio::RESPCMD, 0},       {Sdio::RESP1, 0},      {Sdio::RESP2, 0},
      {Sdio::RESP3, 0},         {Sdio::RESP4, 0},      {Sdio::DTIMER, 0xFFFFFFFF},
      {Sdio::DLEN, 0x01FFFFFF}, {Sdio::DCOUNT, 0},     {Sdio::ICR, 0},
      {Sdio::MASK, 0x00FFFFFF}, {Sdio::FIFOCNT, 0},
  };
  for (uint32_t off = 0; off < 0x80; off += 4) EXPECT_EQ(rd(off), 0u) << "offset " << off;
  wr(Sdio::CMD, 0x3FF);  // all but CPSMEN: stored, nothing starts
  EXPECT_EQ(rd(Sdio::CMD), 0x3FFu);
  wr(Sdio::DCTRL, 0xFFE);  // all but DTEN
  EXPECT_EQ(rd(Sdio::DCTRL), 0xFFEu);
  wr(Sdio::STA, 0xFFFFFFFF);
  EXPECT_EQ(rd(Sdio::STA), 0u);
  for (const Row& r : rows) {
    wr(r.offset, 0xFFFFFFFF);
    EXPECT_EQ(rd(r.offset), r.afterAllOnes) << "offset " << r.offset;
  }
  EXPECT_EQ(card.powers, std::vector<bool>{true});  // PWRCTRL 11 switched the card on
  // A peripheral reset through RCC puts everything back and the card's supply off.
  board().write(0x40023824, 4, sim::soc::kSdio.rcc.mask);
  board().write(0x40023824, 4, 0);
  for (uint32_t off = 0; off < 0x80; off += 4) EXPECT_EQ(rd(off), 0u) << "offset " << off;
  EXPECT_EQ(card.powers, (std::vector<bool>{true, false}));
}

TEST_F(SdioTest, CommandTimingFollowsTheCardClock) {
  struct Case {
    uint32_t clkcr;
    uint64_t hz;
  };
  for (Case c : {Case{0, 24'000'000}, Case{1, 16'000'000}, Case{178, 266'666},
                 Case{Sdio::BYPASS, 48'000'000}}) {
    SCOPED_TRACE(c.hz);
    powerOn(c.clkcr);
    EXPECT_EQ(board().sdio.cardClockHz(), c.hz);
    card.answers[8] = shortAnswer(8, 0x1AA, 5);
    send(0, 0, 0);
    Femtos t = board().now();  // the command starts with the write to CMD
    EXPECT_EQ(rd(Sdio::STA), Sdio::CMDACT);
    EXPECT_EQ(until(Sdio::CMDSENT) - t, clocks(48, c.hz));
    wr(Sdio::ICR, 0x7FF);
    send(8, 0x1AA, kShort);
    t = board().now();
    EXPECT_EQ(until(Sdio::CMDREND) - t, clocks(48 + 5 + 48, c.hz));
    wr(Sdio::ICR, 0x7FF);
    send(55, 0, kShort);  // not answered
    t = board().now();
    EXPECT_EQ(until(Sdio::CTIMEOUT) - t, clocks(48 + 64, c.hz));
    EXPECT_EQ(rd(Sdio::STA), Sdio::CTIMEOUT);
    wr(Sdio::ICR, 0x7FF);
  }
}

TEST_F(SdioTest, ResponsesAndTheirFlags) {
  powerOn(1);
  const uint8_t cid[15] = {0x03, 0x53, 0x44, 0x53, 0x44, 0x31, 0x36, 0x47,
                           0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x4A};
  card.answers[2] = r2(cid);
  card.answers[41] = r3(0xC0FF8000);
  card.answers[17] = shortAnswer(17, 0x00000900);
  card.answers[13] = shortAnswer(13, 0x00000900);
  card.answers[13].bytes[5] ^= 0x02;             // one CRC bit wrong
  card.answers[7] = shortAnswer(3, 0x12340500);  // a foreign index is the driver's business
  struct Case {
    uint8_t index;
    uint32_t response;
    uint32_t flag, respcmd;
    std::array<uint32_t, 4> resp;
  };
  const Case cases[] = {
      {2, kLong, Sdio::CMDREND, 0x3F, {0x03534453, 0x44313647, 0x80123456, 0}},
      {41, kShort, Sdio::CCRCFAIL, 0x3F, {0xC0FF8000, 0, 0, 0}},  // R3: its CRC field is all ones
      {17, kShort, Sdio::CMDREND, 17, {0x00000900, 0, 0, 0}},
      {13, kShort, Sdio::CCRCFAIL, 13, {0x00000900, 0, 0, 0}},
      {7, kShort, Sdio::CMDREND, 3, {0x12340500, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.index));
    send(c.index, 0, c.response);
    until(0x45);
    EXPECT_EQ(rd(Sdio::STA), c.flag);
    EXPECT_EQ(rd(Sdio::RESPCMD), c.respcmd);
    EXPECT_EQ(rd(Sdio::RESP1), c.resp[0]);
    if (c.response == kLong) {
      EXPECT_EQ(rd(Sdio::RESP2), c.resp[1]);
      EXPECT_EQ(rd(Sdio::RESP3), c.resp[2]);
      // The last word holds CRC7 and the end bit's place reads 0.
      EXPECT_EQ(rd(Sdio::RESP4),
                uint32_t(0x78 << 24 | 0x01 << 16 | 0x4A << 8 | (sim::crc7(cid, 15) << 1)));
    }
    wr(Sdio::ICR, Sdio::CCRCFAIL);  // clears that flag alone
    EXPECT_EQ(rd(Sdio::STA), c.flag & ~Sdio::CCRCFAIL);
    wr(Sdio::ICR, 0x7FF);
  }
}

TEST_F(SdioTest, WithoutCardClockNoCommandEnds) {
  powerOn(1);
  wr(Sdio::CLKCR, 1);  // CLKEN clear
  card.answers[8] = shortAnswer(8, 0x1AA);
  send(8, 0x1AA, kShort);
  board().advanceTo(board().now() + sim::kFsPerMilli);
  board().service();
  EXPECT_EQ(rd(Sdio::STA), Sdio::CMDACT);
  EXPECT_TRUE(card.commands.empty());
  wr(Sdio::CLKCR, Sdio::CLKEN | 1);  // the clock starts: the command goes out
  until(0x45);
  EXPECT_EQ(rd(Sdio::STA), Sdio::CMDREND);
}

TEST_F(SdioTest, NoCrystalMeansNoSdioClock) {
  makeBoard({.crystal = false});
  SystemInit();
  board().write(0x40023844, 4, board().read(0x40023844, 4) | sim::soc::kSdio.rcc.mask);
  board().attachCard(&card);
  card.answers[0] = shortAnswer(0, 0);
  powerOn(1);
  EXPECT_EQ(board().sdio.cardClockHz(), 0u);
  send(0, 0, 0);
  board().advanceTo(board().now() + 10 * sim::kFsPerMilli);
  board().service();
  EXPECT_EQ(rd(Sdio::STA), Sdio::CMDACT);
}

TEST_F(SdioTest, ReadBlockInOneAndFourLinesWithItsCrcChecked) {
  struct Case {
    unsigned lines;
    bool badCrc;
    uint32_t flags;
  };
  const Case cases[] = {
      {1, false, Sdio::DBCKEND | Sdio::DATAEND},
      {4, false, Sdio::DBCKEND | Sdio::DATAEND},
      {1, true, Sdio::DCRCFAIL},
      {4, true, Sdio::DCRCFAIL},  // only DAT3's CRC is off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, bad CRC " << c.badCrc);
    card.lines = c.lines;
    powerOn(1 | (c.lines == 4 ? 1u << Sdio::WIDBUS_SHIFT : 0));
    std::vector<uint8_t> block = pattern(512, uint8_t(c.lines));
    card.blocks = {block};
    card.corruptNextCrc = c.badCrc;
    card.answers[17] = shortAnswer(17, 0x900);
    wr(Sdio::DTIMER, 0xFFFFFFFF);
    wr(Sdio::DLEN, 512);
    wr(Sdio::DCTRL, kReadBlock512);
    EXPECT_EQ(rd(Sdio::FIFOCNT), 128u);
    EXPECT_EQ(rd(Sdio::STA), Sdio::RXACT | Sdio::RXFIFOE);
    send(17, 0, kShort);
    Femtos response = until(Sdio::CMDREND);
    std::vector<uint8_t> got =
        pollRead(Sdio::DCRCFAIL | Sdio::DTIMEOUT | Sdio::RXOVERR | Sdio::DBCKEND);
    EXPECT_EQ(got, block);  // a bad CRC still leaves the data in the FIFO
    Femtos took = board().now() - response;
    // Nac, start bit, data, CRC16 and end bit; then the last words are read.
    Femtos expect = clocks(2 + 1 + 4096 / c.lines + 16 + 1, 16'000'000);
    EXPECT_GE(took, expect);
    EXPECT_LT(took, expect + 2 * sim::kFsPerMicro);
    EXPECT_EQ(rd(Sdio::STA) & ~Sdio::CMDREND, c.flags);
    EXPECT_EQ(rd(Sdio::DCOUNT), 0u);
    EXPECT_EQ(rd(Sdio::FIFOCNT), 0u);
    wr(Sdio::ICR, 0x7FF);
    wr(Sdio::DCTRL, 0);
  }
}

TEST_F(SdioTest, DataTimeoutFromDtimer) {
  powerOn(1);
  card.answers[17] = shortAnswer(17, 0x900);  // answered, but no block follows
  wr(Sdio::DTIMER, 1000);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kReadBlock512);
  Femtos t = board().now();  // the data timer starts with the data path
  send(17, 0, kShort);
  EXPECT_EQ(until(Sdio::DTIMEOUT) - t, clocks(1000, 16'000'000));
  EXPECT_EQ(rd(Sdio::STA), Sdio::DTIMEOUT | Sdio::CMDREND);
}

TEST_F(SdioTest, ReceiveOverrunWhenTheFifoIsNotRead) {
  powerOn(1);
  card.blocks = {pattern(512, 1)};
  card.answers[17] = shortAnswer(17, 0x900);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kReadBlock512);
  send(17, 0, kShort);
  Femtos response = until(Sdio::CMDREND);
  // The 33rd word finds the FIFO full.
  EXPECT_EQ(until(Sdio::RXOVERR) - response, clocks(2 + 1 + 33 * 32, 16'000'000));
  EXPECT_EQ(rd(Sdio::STA),
            Sdio::RXOVERR | Sdio::CMDREND | Sdio::RXFIFOF | Sdio::RXFIFOHF | Sdio::RXDAVL);
  board().advanceTo(board().now() + sim::kFsPerMilli);
  board().service();
  EXPECT_EQ(rd(Sdio::STA) & (Sdio::DBCKEND | Sdio::DCRCFAIL), 0u);  // the data path has stopped
  std::vector<uint8_t> sent = pattern(512, 1);
  EXPECT_EQ(pollRead(0), std::vector<uint8_t>(sent.begin(), sent.begin() + 128));
  EXPECT_EQ(rd(Sdio::STA), Sdio::RXOVERR | Sdio::CMDREND);  // emptied: the FIFO is idle
}

TEST_F(SdioTest, FifoFlagsAtEveryLevel) {
  // Levels from which a set of FIFO flags holds, up to the next row.
  struct Segment {
    unsigned from;
    uint32_t flags;
  };
  auto expected = [](std::initializer_list<Segment> segments) {
    std::vector<uint32_t> v;
    for (auto s = segments.begin(); s != segments.end(); ++s) {
      unsigned to = s + 1 == segments.end() ? 33 : (s + 1)->from;
      v.insert(v.end(), to - s->from, s->flags);
    }
    return v;
  };
  constexpr uint32_t kFifoFlags = 0x003FC000;  // TXFIFOHE .. RXDAVL
  // Sampled on the model itself, so the samples are no polling loop on the bus.
  auto flags = [this] { return board().sdio.read(Sdio::STA, 4) & kFifoFlags; };

  // Transmit, filled by the host with no card clock, so that no word leaves.
  wr(Sdio::POWER, 3);
  wr(Sdio::CLKCR, 1);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kWriteBlock512);
  std::vector<uint32_t> tx = {flags()};
  for (unsigned level = 1; level <= 32; ++level) {
    wr(Sdio::FIFO, level);
    tx.push_back(flags());
  }
  EXPECT_EQ(tx, expected({{0, Sdio::TXFIFOHE | Sdio::TXFIFOE},
                          {1, Sdio::TXFIFOHE | Sdio::TXDAVL},
                          {25, Sdio::TXDAVL},
                          {32, Sdio::TXFIFOF | Sdio::TXDAVL}}));
  wr(Sdio::FIFO, 33);  // into a full FIFO: lost
  EXPECT_EQ(rd(Sdio::FIFOCNT), 128u - 32);
  wr(Sdio::DCTRL, 0);

  // Receive, filled by the card while nobody reads: sampled as each word lands.
  powerOn(1);
  card.blocks = {pattern(512, 3)};
  card.answers[17] = shortAnswer(17, 0x900);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DCTRL, kReadBlock512);
  send(17, 0, kShort);
  Femtos response = until(Sdio::CMDREND);
  std::vector<uint32_t> rx;
  for (unsigned level = 0; level <= 32; ++level) {
    board().advanceTo(response + clocks(2 + 1 + 32 * level, 16'000'000));
    rx.push_back(flags());
  }
  EXPECT_EQ(rx, expected({{0, Sdio::RXFIFOE},
                          {1, Sdio::RXDAVL},
                          {8, Sdio::RXFIFOHF | Sdio::RXDAVL},
                          {32, Sdio::RXFIFOF | Sdio::RXFIFOHF | Sdio::RXDAVL}}));
}

TEST_F(SdioTest, PolledWriteWaitsForTheCardsBusyAndUnderrunsWhenStarved) {
  powerOn(1);
  card.writeAnswer = {sim::SdWriteAnswer::Accepted, 100 * sim::kFsPerMicro};
  std::vector<uint8_t> block = pattern(512, 9);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kWriteBlock512);
  EXPECT_EQ(rd(Sdio::STA), Sdio::TXACT | Sdio::TXFIFOHE | Sdio::TXFIFOE);
  Femtos t = board().now();
  polledWrite(block, Sdio::DBCKEND | Sdio::DCRCFAIL | Sdio::TXUNDERR);
  // The block counts as sent only once the card has released DAT0 after programming it.
  Femtos end = board().now();
  ASSERT_EQ(card.received.size(), 1u);
  EXPECT_EQ(card.received[0], block);
  EXPECT_GE(end - t, clocks(1 + 4096 + 16 + 1 + 2 + 5, 16'000'000) + 100 * sim::kFsPerMicro);
  EXPECT_EQ(rd(Sdio::STA), Sdio::DBCKEND | Sdio::DATAEND);
  wr(Sdio::ICR, 0x7FF);

  // Eight words and no more: the ninth is due on the wire 1 + 8 * 32 clocks after the start.
  wr(Sdio::DCTRL, 0);
  wr(Sdio::DCTRL, kWriteBlock512);
  wr(Sdio::FIFO, 0);
  t = board().now();  // the first word starts the block
  for (int i = 1; i < 8; ++i) wr(Sdio::FIFO, i);
  EXPECT_EQ(until(Sdio::TXUNDERR) - t, clocks(1 + 8 * 32, 16'000'000));
  EXPECT_EQ(rd(Sdio::STA), Sdio::TXUNDERR);
  EXPECT_EQ(card.received.size(), 1u);

  // A CRC error status from the card.
  wr(Sdio::ICR, 0x7FF);
  wr(Sdio::DCTRL, 0);
  card.lines = 4;  // the card listens on four lines, the host sends on one
  wr(Sdio::DCTRL, kWriteBlock512);
  polledWrite(block, Sdio::DBCKEND | Sdio::DCRCFAIL | Sdio::TXUNDERR);
  EXPECT_EQ(rd(Sdio::STA), Sdio::DCRCFAIL);
}

TEST_F(SdioTest, DmaReadWithTheControllerAsFlowController) {
  powerOn(1);
  card.answers[18] = shortAnswer(18, 0x900);
  card.answers[12] = shortAnswer(12, 0xB00);
  std::vector<uint8_t> data;
  for (int b = 0; b < 4; ++b) {
    card.blocks.push_back(pattern(512, uint8_t(b * 3)));
    data.insert(data.end(), card.blocks.back().begin(), card.blocks.back().end());
  }
  std::vector<uint32_t> buffer(4 * 128 + 1, 0xDEADBEEF);
  wr(Sdio::MASK, Sdio::DATAEND | 0x32A);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 2048);
  wr(Sdio::DCTRL, kReadBlock512);
  send(18, 0, kShort);
  until(Sdio::CMDREND);
  wr(Sdio::ICR, 0x7FF);
  board().advanceTo(board().now() + 20 * sim::kFsPerMicro);  // 10 words wait in the FIFO
  wr(Sdio::DCTRL, kReadBlock512 | Sdio::DMAEN);
  dmaStream3(0, board().busAddressOf(buffer.data()));
  while (!(lisr() & kTcif3)) {
  }
  EXPECT_EQ(lisr(), kTcif3);
  EXPECT_EQ(board().read(kStream3, 4) & 1, 0u);  // the stream has ended
  EXPECT_EQ(board().read(kStream3 + 4, 4), 0xFFFFu - 512);
  EXPECT_EQ(std::memcmp(buffer.data(), data.data(), data.size()), 0);
  EXPECT_EQ(buffer[512], 0xDEADBEEFu);
  EXPECT_TRUE(board().scs().pending(sim::soc::kSdio.irqs[0]));
  EXPECT_EQ(rd(Sdio::STA), Sdio::DBCKEND | Sdio::DATAEND);
  EXPECT_EQ(rd(Sdio::FIFOCNT), 0u);
}

TEST_F(SdioTest, DmaWriteFeedsTheFifo) {
  powerOn(1);
  card.writeAnswer = {sim::SdWriteAnswer::Accepted, 50 * sim::kFsPerMicro};
  std::vector<uint32_t> buffer(256);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint32_t(i * 0x01010101u + 7);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 1024);
  wr(Sdio::DCTRL, kWriteBlock512 | Sdio::DMAEN);
  dmaStream3(1, board().busAddressOf(buffer.data()));
  while (!(lisr() & kTcif3)) {
  }
  EXPECT_EQ(rd(Sdio::FIFOCNT), 0u);  // every word requested
  until(Sdio::DATAEND | Sdio::TXUNDERR | Sdio::DCRCFAIL);
  EXPECT_EQ(rd(Sdio::STA), Sdio::DBCKEND | Sdio::DATAEND);
  ASSERT_EQ(card.received.size(), 2u);
  EXPECT_EQ(std::memcmp(card.received[0].data(), buffer.data(), 512), 0);
  EXPECT_EQ(std::memcmp(card.received[1].data(), buffer.data() + 128, 512), 0);
}

TEST_F(SdioTest, DmaOnAnotherChannelGetsNoData) {
  powerOn(1);
  card.blocks = {pattern(512, 5)};
  card.answers[17] = shortAnswer(17, 0x900);
  std::vector<uint32_t> buffer(128, 0);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kReadBlock512 | Sdio::DMAEN);
  send(17, 0, kShort);
  dmaStream3(0, board().busAddressOf(buffer.data()), 3);
  until(Sdio::RXOVERR | Sdio::DBCKEND);
  EXPECT_NE(rd(Sdio::STA) & Sdio::RXOVERR, 0u);  // nobody took the words
  EXPECT_EQ(buffer, std::vector<uint32_t>(128, 0));
  EXPECT_EQ(lisr(), 0u);
}

TEST_F(SdioTest, DmaToAnAddressOutsideMemoryIsATransferError) {
  powerOn(1);
  card.blocks = {pattern(512, 5)};
  card.answers[17] = shortAnswer(17, 0x900);
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kReadBlock512 | Sdio::DMAEN);
  dmaStream3(0, 0x10000000);
  send(17, 0, kShort);
  until(Sdio::RXOVERR | Sdio::DBCKEND);
  EXPECT_EQ(lisr(), kTeif3);
  EXPECT_EQ(board().read(kStream3, 4) & 1, 0u);
}

TEST_F(SdioTest, InterruptLineIsStatusAndMask) {
  powerOn(1);
  send(8, 0, kShort);  // nobody answers
  until(Sdio::CTIMEOUT);
  EXPECT_FALSE(board().scs().pending(sim::soc::kSdio.irqs[0]));
  wr(Sdio::MASK, Sdio::CMDREND);
  EXPECT_FALSE(board().scs().pending(sim::soc::kSdio.irqs[0]));
  wr(Sdio::MASK, Sdio::CTIMEOUT);
  EXPECT_TRUE(board().scs().pending(sim::soc::kSdio.irqs[0]));
  // Dynamic flags count too: an empty transmit FIFO.
  wr(Sdio::ICR, Sdio::CTIMEOUT);
  board().write(0xE000E280 + 4, 4, 1u << (sim::soc::kSdio.irqs[0] - 32));  // ICPR: pending cleared
  wr(Sdio::MASK, Sdio::TXFIFOE);
  EXPECT_FALSE(board().scs().pending(sim::soc::kSdio.irqs[0]));
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kWriteBlock512);
  EXPECT_TRUE(board().scs().pending(sim::soc::kSdio.irqs[0]));
}

// Saved mid-command and mid-block, polled and by DMA, reading and writing: the command and
// data paths, the FIFO, the DMA stream, the flags and the line go on as in the run that was
// not interrupted. The scripted card has no section: it is put back as it was at the save.
TEST(SdioState, MidCommandAndMidBlock) {
  static ScriptedCard card;
  static std::vector<uint32_t> buffer;  // what DMA reads into or writes from
  const uint32_t kBase = sim::soc::kSdio.base;
  auto rd = [&](sim::Stm32f407Board& b, uint32_t off) { return b.read(kBase + off, 4); };
  auto wr = [&](sim::Stm32f407Board& b, uint32_t off, uint32_t v) { b.write(kBase + off, 4, v); };
  auto setUp = [&](sim::Stm32f407Board& b, uint32_t clkcr) {
    SystemInit();
    b.write(0x40023844, 4, b.read(0x40023844, 4) | sim::soc::kSdio.rcc.mask);
    b.write(0x40023830, 4, b.read(0x40023830, 4) | (1u << 22));
    card = ScriptedCard();
    card.answers[17] = shortAnswer(17, 0x900, 8);
    card.answers[24] = shortAnswer(24, 0x900);
    card.writeAnswer = {sim::SdWriteAnswer::Accepted, 40 * sim::kFsPerMicro};
    for (int n = 0; n < 2; ++n) card.blocks.push_back(pattern(512, uint8_t(3 + n)));
    b.attachCard(&card);
    buffer.assign(256, 0xDEADBEEF);
    b.busAddressOf(buffer.data());
    wr(b, Sdio::POWER, 3);
    wr(b, Sdio::CLKCR, Sdio::CLKEN | clkcr);
    wr(b, Sdio::MASK, Sdio::DATAEND | Sdio::CMDREND | Sdio::RXFIFOHF);
    wr(b, Sdio::DTIMER, 0xFFFFFFFF);
  };
  auto read = [&](sim::Stm32f407Board& b, uint32_t len, uint32_t dma) {
    wr(b, Sdio::DLEN, len);
    wr(b, Sdio::DCTRL, kReadBlock512 | dma);
    wr(b, Sdio::ARG, 0x1000);
    wr(b, Sdio::CMD, Sdio::CPSMEN | kShort | 17);
  };
  // Stream 3 of DMA2 on the SDIO's request: the controller as flow controller, or the stream
  // counting `items` itself.
  auto dmaStream3 = [&](sim::Stm32f407Board& b, uint32_t dir, uint32_t mode = sim::Dma::PFCTRL,
                        uint32_t items = 0) {
    b.write(kStream3 + 0x04, 4, items);
    b.write(kStream3 + 0x08, 4, kBase + Sdio::FIFO);
    b.write(kStream3 + 0x0C, 4, b.busAddressOf(buffer.data()));
    b.write(kStream3 + 0x14, 4, 0x07);
    uint32_t cr = 4u << 25 | 1u << 23 | 1u << 21 | 2u << 13 | 2u << 11 | 1u << 10 | dir << 6 |
                  mode | sim::Dma::TCIE;
    b.write(kStream3, 4, cr);
    b.write(kStream3, 4, cr | 1);
  };
  auto later = [](sim::Stm32f407Board& b, unsigned micros) {
    b.advanceTo(b.now() + micros * sim::kFsPerMicro);
  };
  // Polls until one of `end` shows with the FIFO empty: takes what the FIFO has for the host,
  // gives it the words of `out` from `next` on. What the host, the card and DMA got.
  auto poll = [&](sim::Stm32f407Board& b, uint32_t end, size_t next = 0) {
    std::string seen;
    std::vector<uint32_t> out(128);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint32_t(i * 0x01030507u);
    uint32_t sta = 0;
    for (int reads = 0; reads < 100000; ++reads) {
      sta = rd(b, Sdio::STA);
      if (sta & Sdio::RXDAVL) seen += std::to_string(rd(b, Sdio::FIFO)) + " ";
      if ((sta & Sdio::TXFIFOHE) && next < out.size())
        for (int w = 0; w < 8 && next < out.size(); ++w) wr(b, Sdio::FIFO, out[next++]);
      if ((sta & end) && !(sta & Sdio::RXDAVL)) break;
    }
    wr(b, Sdio::POWER, 0);  // the card's supply goes off
    seen += "\nSTA " + std::to_string(sta) + " DCOUNT " + std::to_string(rd(b, Sdio::DCOUNT)) +
            " FIFOCNT " + std::to_string(rd(b, Sdio::FIFOCNT)) + " LISR " +
            std::to_string(b.read(0x40026400, 4)) + " NDTR " +
            std::to_string(b.read(kStream3 + 4, 4)) + " ISPR1 " +
            std::to_string(b.read(0xE000E204, 4)) + "\ncommands";
    for (uint8_t c : card.commands) seen += " " + std::to_string(c);
    seen += "\npowers";
    for (bool on : card.powers) seen += on ? " on" : " off";
    for (const auto& block : card.received)
      seen += "\nreceived " + std::to_string(block.size()) + " from " + std::to_string(block[4]);
    seen += "\nbuffer";
    for (uint32_t w : buffer) seen += " " + std::to_string(w);
    return seen;
  };
  constexpr uint32_t kDone = Sdio::DATAEND | Sdio::DCRCFAIL | Sdio::DTIMEOUT | Sdio::RXOVERR |
                             Sdio::TXUNDERR | Sdio::CTIMEOUT;
  struct Case {
    const char* name;
    roundtrip::Step before;
    roundtrip::Run after;
  };
  const Case cases[] = {
      {"the command on the wire after one without response",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         wr(b, Sdio::CMD, Sdio::CPSMEN | 0);  // no response: the next command is drawn after a gap
         later(b, 10);
         rd(b, Sdio::STA);
         read(b, 512, 0);
         later(b, 1);
         rd(b, Sdio::ARG);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone); }},
      {"after a command without response",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         wr(b, Sdio::CMD, Sdio::CPSMEN | 0);
         later(b, 10);
         rd(b, Sdio::STA);
       },
       [&](sim::Stm32f407Board& b) { return read(b, 512, 0), poll(b, kDone); }},
      {"polling the status, the time-out to come",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         wr(b, Sdio::CMD, Sdio::CPSMEN | kShort | 8);
         for (int i = 0; i < 10; ++i) rd(b, Sdio::STA);  // a spin, not yet long enough to skip
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone); }},
      {"the response on its way in, a block to follow",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         read(b, 512, 0);
         later(b, 4);  // the command is out, the response comes after 8 clocks
         rd(b, Sdio::ARG);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone); }},
      {"no response: the time-out to come",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         wr(b, Sdio::CMD, Sdio::CPSMEN | kShort | 8);
         later(b, 4);
         rd(b, Sdio::ARG);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone); }},
      {"a polled read halfway through its block, words in the FIFO",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         read(b, 1024, 0);
         later(b, 150);
         for (int i = 0; i < 8; ++i) rd(b, Sdio::FIFO);
         later(b, 3);
       },
       [&](sim::Stm32f407Board& b) {
         // The NVIC hears only the line's changes: cleared, a line held high pends no more.
         b.write(0xE000E284, 4, 1u << (sim::soc::kSdio.irqs[0] - 32));
         rd(b, Sdio::MASK);
         return poll(b, kDone);
       }},
      {"a DMA read on four lines halfway through its first block",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 4 | 1u << Sdio::WIDBUS_SHIFT);
         card.lines = 4;
         wr(b, Sdio::DLEN, 1024);
         read(b, 1024, Sdio::DMAEN);
         dmaStream3(b, 0);
         later(b, 60);
         rd(b, Sdio::ARG);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone); }},
      {"DMA circular, past its half transfer, its status polled",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         read(b, 1024, Sdio::DMAEN);
         dmaStream3(b, 0, sim::Dma::CIRC | sim::Dma::HTIE, 96);
         later(b, 130);                                       // some 50 words
         for (int i = 0; i < 10; ++i) b.read(0x40026400, 4);  // LISR: a spin under way
       },
       [&](sim::Stm32f407Board& b) {
         for (int i = 0; i < 10; ++i) b.read(0x40026400, 4);
         b.write(0xE000E284, 4, 1u << (59 - 32));  // stream 3's line: pending cleared
         b.write(kStream3 + 0x14, 4, 0x07);        // the line stays high
         return poll(b, kDone);
       }},
      {"a polled write halfway through its block",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         wr(b, Sdio::DLEN, 512);
         wr(b, Sdio::DCTRL, kWriteBlock512);
         for (int w = 0; w < 16; ++w) wr(b, Sdio::FIFO, uint32_t(w * 0x01030507u));
         later(b, 20);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone, 16); }},
      {"a DMA write, the card busy with its first block",
       [&](sim::Stm32f407Board& b) {
         setUp(b, 1);
         for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint32_t(i * 0x01030507u);
         wr(b, Sdio::DLEN, 1024);
         wr(b, Sdio::DCTRL, kWriteBlock512 | Sdio::DMAEN);
         dmaStream3(b, 1);
         later(b, 290);  // the block takes 263 us, then the card is busy for 40
         rd(b, Sdio::ARG);
       },
       [&](sim::Stm32f407Board& b) { return poll(b, kDone, 128); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roundtrip::check(roundtrip::withCard({c.before, c.after}, card, buffer));
  }
}

}  // namespace

// A state file is outside input: each byte of the SDIO section damaged in turn (past the
// file's checksums, by hand) is refused or harmless. Saved mid-block with words in the FIFO,
// each damaged state is loaded and the FIFO then read and written: ASan sees any access
// outside the FIFO's ring.
TEST_F(SdioTest, DamagedStateIsRefusedOrHarmless) {
  powerOn(1);
  card.writeAnswer = {sim::SdWriteAnswer::Accepted, 50 * sim::kFsPerMicro};
  wr(Sdio::DTIMER, 0xFFFFFFFF);
  wr(Sdio::DLEN, 512);
  wr(Sdio::DCTRL, kWriteBlock512);
  for (uint32_t w = 0; w < 8; ++w) wr(Sdio::FIFO, 0x11111111u * w);
  sim::StateArchive out = sim::StateArchive::saving(1);
  board().sdio.state(out);
  const std::vector<uint8_t> good = out.saved();
  size_t refused = 0;
  // A byte of 0xFF (an index) or of 0 (a divisor), or a whole word of 0 (a clock's rate).
  for (size_t at = 0; at < good.size(); ++at)
    for (size_t zeros : {size_t(0), size_t(1), size_t(8)}) {
      std::vector<uint8_t> bad = good;
      if (zeros == 0)
        bad[at] = 0xFF;
      else
        std::fill(bad.begin() + at, bad.begin() + std::min(at + zeros, bad.size()), 0);
      sim::StateArchive in = sim::StateArchive::loading(bad.data(), bad.size(), 1);
      try {
        board().sdio.state(in);
        in.finish();
        rd(Sdio::FIFO);
        wr(Sdio::FIFO, 1);
      } catch (const sim::StateError&) {
        ++refused;
      } catch (const std::exception&) {
      }
      sim::StateArchive back = sim::StateArchive::loading(good.data(), good.size(), 1);
      board().sdio.state(back);
    }
  EXPECT_GT(refused, 0u);
}
