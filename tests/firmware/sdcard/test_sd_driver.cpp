// The SD card driver against the SDIO and DMA models and the card model: the commands it
// sends, the flags it leaves, the card registers it decodes, and block transfers in the three
// transfer modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "User/main.h"
#include "User/sdcard.h"
#include "board_fixture.h"
#include "gpio_image.h"
#include "sim/wires/sd_crc.h"
#include "sim/parts/sdcard.h"
#include "stm32f4xx.h"

// Status codes print as their numbers.
void PrintTo(SD_Error e, std::ostream* os) { *os << int(e); }

namespace {

using Cmd = std::pair<int, uint32_t>;  // command index, argument
using Cmds = std::vector<Cmd>;

// The address the card model publishes when the config sets no other one. Commands carry it in the
// upper half of their argument, so kRca << 16 is 0x12340000. R6ErrorLeavesTheAddress sets
// config.rca to 0x4321 to tell a second card from this default.
constexpr uint32_t kRca = 0x1234;
// Bus addresses of single SDIO registers, for reading through the board and for picking accesses
// out of the recording by address.
constexpr uint32_t kSta = SDIO_BASE + 0x34;
constexpr uint32_t kIcr = SDIO_BASE + 0x38;
constexpr uint32_t kMask = SDIO_BASE + 0x3C;
constexpr uint32_t kFifo = SDIO_BASE + 0x80;
constexpr uint32_t kCmdReg = SDIO_BASE + 0x0C;

// Between the controller and the card: records every command token and lets a test change
// what the card answers or sends.
class Tap : public sim::SdBus {
 public:
  // The card is borrowed, not owned, and may be null: an empty slot is a Tap without a card, so
  // the commands sent to it are still recorded.
  explicit Tap(sim::SdBus* card) : card_(card) {}

  // Holds tokens in the order they were sent, answered or not, until a test clears it. A command
  // that never leaves the controller does not appear here, which is how a stopped card clock
  // differs from a silent card.
  Cmds commands;
  // Runs after the card has carried out the command, so replacing the answer changes what the
  // driver sees but not what the card did. It is also called when there is no card, with an empty
  // response to fill in.
  std::function<void(uint8_t index, uint32_t arg, sim::SdResponse&)> editAnswer;
  std::function<void(uint8_t* data, unsigned& n)> editBlock;  // CRCs recomputed afterwards
  std::vector<uint8_t>* takeBlocks =
      nullptr;  // blocks sent by the host go here, accepted, not to the card

  void power(bool on) override {
    if (card_) card_->power(on);
  }
  // The token is noted first, then the card acts, then the edit is applied. With no card the
  // default response stands for silence, as the time-out case in FlagsLeftByTheR1Checker shows.
  sim::SdResponse command(uint8_t index, uint32_t arg) override {
    commands.push_back({index, arg});
    sim::SdResponse r = card_ ? card_->command(index, arg) : sim::SdResponse{};
    if (editAnswer) editAnswer(index, arg, r);
    return r;
  }
  // The edit is skipped for an empty block (n of 0), so "no data" from the card stays "no data". A
  // test that sets editBlock loses any bad CRC the card put on the block, because the checksums
  // are computed again.
  unsigned sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) override {
    unsigned n = card_ ? card_->sendBlock(data, capacity, crc) : 0;
    if (editBlock && n) {
      editBlock(data, n);
      // The length is passed to the edit by reference and may have changed, so the checksums must
      // be computed after it, over the new n and for the number of lines in use. Otherwise the
      // controller would report a CRC failure instead of delivering the edited data.
      sim::crc16Lines(data, n, dataLines(), crc);
    }
    return n;
  }
  // While takeBlocks is set, the blocks do not reach the card, so its state and content do not
  // follow the transfer and the answers that depend on them have to be scripted. With neither a
  // vector nor a card the host gets no answer.
  sim::SdWriteAnswer receiveBlock(const uint8_t* data, unsigned length,
                                  const uint16_t crc[4]) override {
    if (takeBlocks) {
      takeBlocks->insert(takeBlocks->end(), data, data + length);
      return {};
    }
    return card_ ? card_->receiveBlock(data, length, crc)
                 : sim::SdWriteAnswer{sim::SdWriteAnswer::NoAnswer};
  }
  unsigned dataLines() const override { return card_ ? card_->dataLines() : 1; }
  bool busy() const override { return card_ && card_->busy(); }

 private:
  // Must outlive its use through this object; the fixture owns both and declares the card before
  // the tap, so the tap is destroyed first.
  sim::SdBus* card_;
};

// Builds a 6-byte answer token: the index, the payload with its highest byte first, then CRC7 and
// the end bit. A payload of 0x4321A000 becomes the bytes 43 21 A0 00. An index other than that of
// the command sent makes a foreign answer.
sim::SdResponse shortAnswer(uint8_t index, uint32_t payload, bool goodCrc = true) {
  sim::SdResponse r;
  r.present = true;
  r.length = 6;
  r.bytes[0] = index & 0x3F;
  for (int i = 0; i < 4; ++i) r.bytes[1 + i] = uint8_t(payload >> (24 - 8 * i));
  r.bytes[5] = uint8_t(sim::crc7(r.bytes, 5) << 1 | 1);
  // Flips the lowest CRC bit, which sits above the end bit. The token stays well formed and fails
  // on its checksum alone.
  if (!goodCrc) r.bytes[5] ^= 0x02;
  return r;
}

// An R2 token carrying `reg` (word 0 the most significant); bits 7..1 become its CRC7.
sim::SdResponse longAnswer(const uint32_t reg[4]) {
  // The CRC covers the 15 register bytes after the leading 0x3F, not that byte itself. The loop
  // first copies all 16 register bytes; the last one is then overwritten, so whatever the caller
  // put in bits 7..0 is lost.
  sim::SdResponse r;
  r.present = true;
  r.length = 17;
  r.bytes[0] = 0x3F;
  for (int i = 0; i < 16; ++i) r.bytes[1 + i] = uint8_t(reg[i / 4] >> (24 - 8 * (i % 4)));
  r.bytes[16] = uint8_t(sim::crc7(r.bytes + 1, 15) << 1 | 1);
  return r;
}

// Sets register bits hi..lo (127..0 numbering) of a 128-bit register held as four words.
void setBits(uint32_t reg[4], unsigned hi, unsigned lo, uint32_t value) {
  // Goes from the lowest bit up and takes one bit of the value per step, so a field may cross a
  // word boundary: for bits 69..48, bit 63 lands in reg[2] as its bit 31 and bit 64 in reg[1] as
  // its bit 0. Bits of the value beyond the field are dropped, and bits outside the field are
  // kept. A field wider than 32 bits must be set in parts.
  for (unsigned bit = lo; bit <= hi; ++bit, value >>= 1) {
    uint32_t& w = reg[3 - bit / 32];
    w = (w & ~(1u << (bit % 32))) | ((value & 1u) << (bit % 32));
  }
}

// The identification as the driver sends it, with `trials` CMD55 + ACMD41 pairs.
Cmds initSequence(bool answersCmd8, unsigned trials, uint32_t acmd41Arg, uint32_t rca = kRca) {
  // A card that stays silent on CMD8 gets one more CMD55 before the one that all cards get. The
  // CMD55 arguments are 0 because no address exists until CMD3; CMD9 is the first command to carry
  // one. With CMD8 answered and 4 trials the list has 2 + 1 + 8 + 3 = 14 entries, which the
  // prefixes in IdentificationFailures rely on.
  Cmds c = {{0, 0}, {8, 0x1AA}};
  if (!answersCmd8) c.push_back({55, 0});
  c.push_back({55, 0});
  for (unsigned i = 0; i < trials; ++i) {
    c.push_back({55, 0});
    c.push_back({41, acmd41Arg});
  }
  c.insert(c.end(), {{2, 0}, {3, 0}, {9, rca << 16}});
  return c;
}

// Runs the real driver on a simulated board, with the tap attached to the SDIO model in place of
// the card. Tests with a table call bringUp() and insert() again for each row, so that a row does
// not inherit the board, card or tap hooks of the one before; driver variables are set through the
// driver's own calls or directly by the test.
class SdDriverTest : public BoardTest {
 protected:
  void SetUp() override { bringUp(); }

  // Recording is stopped before SystemInit(), so the start-up accesses stay out of the counts; a
  // test switches it on around the calls it wants to examine. Without the crystal the PLL does not
  // run and the SDIO has no clock.
  void bringUp(bool crystal = true) {
    sim::BoardConfig config;
    config.crystal = crystal;
    makeBoard(config);
    record(false);
    SystemInit();
    NVIC_Configuration();  // the SDIO interrupt as main enables it
  }

  // A card of `bytes` with a byte pattern as its content, seen through the tap.
  sim::SdCard& insert(sim::SdKind kind, sim::SdConfig config = {}, uint64_t bytes = 4u << 20) {
    std::vector<uint8_t> content(bytes);
    // Byte 0 of block n is n modulo 256, because 512 * 7 is a multiple of 256 and adds nothing:
    // block 1 starts with 1, block 2 with 2. Neighbouring blocks therefore differ, and a read from
    // the wrong one fails the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + (i >> 9));
    image_ = std::make_shared<sim::SdImage>(std::move(content));
    // The kind argument wins over whatever kind the passed config holds, so callers can fill in
    // faults and limits alone.
    config.kind = kind;
    // The card takes the time from the board at each call, so its delays run on simulated time.
    // The image is shared with the fixture, which lets tests look at the content behind the card's
    // back.
    card_ = std::make_unique<sim::SdCard>(image_, config, [this] { return board().now(); });
    tap_ = std::make_unique<Tap>(card_.get());
    // A new tap means an empty command list and no hooks. References obtained earlier from
    // commands() or from this function are no longer valid afterwards.
    board().sdio.attach(tap_.get());
    return *card_;
  }
  void emptySlot() {
    card_.reset();
    tap_ = std::make_unique<Tap>(nullptr);
    board().sdio.attach(tap_.get());
  }

  // What the disk layer does: identification, selection, 1-bit bus, then the mode.
  void initCard(uint32_t mode) {
    // A fatal assertion leaves this helper and not the calling test, which then runs on although
    // it is already marked as failed. When several checks fail, look at the first one.
    ASSERT_EQ(SD_Init(), SD_OK);
    SD_CardInfo info{};
    ASSERT_EQ(SD_GetCardInfo(&info), SD_OK);
    ASSERT_EQ(SD_SelectDeselect(uint32_t(info.RCA) << 16), SD_OK);
    // Reads the SCR, the first data block the card sends, and leaves the card's block length at 8.
    // That is why faults added later count blocks from 2, and why a single-block write needs an
    // earlier command that sets 512.
    ASSERT_EQ(SD_EnableWideBusOperation(SD_BUS_1BIT), SD_OK);
    ASSERT_EQ(SD_SetDeviceMode(mode), SD_OK);
    // Cleared last, so that the list a test compares starts with its own first call.
    tap_->commands.clear();
  }

  // A single-block write returns while the card still programs, and a card in prg takes no
  // CMD16: lets board time pass until it is done.
  void letCardProgram() {
    while (card_->busy()) board().advanceCycles(1000);
    board().service();
  }

  Cmds& commands() { return tap_->commands; }
  uint32_t reg(uint32_t addr) { return board().read(addr, 4); }
  // Bits 0 to 10 are the flags that stay until software clears them. The bits above them follow
  // the FIFO and the activity of the controller and change by themselves, so they would make a
  // comparison unstable.
  uint32_t staticFlags() { return reg(kSta) & 0x7FF; }
  // Points straight into the backing image, without going through the driver or the bus.
  const uint8_t* imageAt(uint64_t offset) { return image_->bytes().data() + offset; }
  size_t writesTo(uint32_t addr) const { return count(addr, true); }
  size_t readsOf(uint32_t addr) const { return count(addr, false); }

  std::shared_ptr<sim::SdImage> image_;
  std::unique_ptr<sim::SdCard> card_;
  std::unique_ptr<Tap> tap_;
};

// ---- power-up and identification

TEST_F(SdDriverTest, IdentificationOfEachCardKind) {
  // The lists differ in the ACMD41 argument: 0xC0100000 has bit 30, the host's high-capacity
  // support, which is offered only to a card that answered CMD8. Both version 2 kinds get
  // identical commands, so the difference between types 1 and 2 has to come from an answer.
  struct Case {
    sim::SdKind kind;
    Cmds commands;
    uint8_t cardType;
  };
  const Case cases[] = {
      {sim::SdKind::SdscV1, initSequence(false, 4, 0x80100000), 0},
      {sim::SdKind::SdscV2, initSequence(true, 4, 0xC0100000), 1},
      {sim::SdKind::Sdhc, initSequence(true, 4, 0xC0100000), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::sdKindName(c.kind));
    bringUp();
    insert(c.kind);
    EXPECT_EQ(SD_Init(), SD_OK);
    EXPECT_EQ(commands(), c.commands);
    SD_CardInfo info{};
    SD_GetCardInfo(&info);
    EXPECT_EQ(info.CardType, c.cardType);
    EXPECT_EQ(info.RCA, kRca);
    EXPECT_EQ(reg(SDIO_BASE + 0x00), 3u);      // supply on
    EXPECT_EQ(reg(SDIO_BASE + 0x04), 0x101u);  // clock on, divider 1, 1-bit bus
    // Identification ends with the card addressed but not selected; SD_SelectDeselect() has to
    // follow before data can move.
    EXPECT_EQ(card_->state(), sim::SdState::Stby);
  }
}

// The limit is 65535 trials. 65534 busy answers followed by a ready one use it up exactly and
// still succeed; a card that stays busy fails. Both rows send the same number of ACMD41, so the
// result code tells them apart, while the count shows that the driver neither stops early nor
// tries once more.
TEST_F(SdDriverTest, PowerUpTrialBound) {
  struct Case {
    const char* what;
    unsigned busyAnswers;
    bool neverReady;
    SD_Error result;
  };
  const Case cases[] = {
      // ready in the last allowed answer: the card has made it
      {"ready at trial 65535", 65534, false, SD_OK},
      {"never ready", 0, true, SD_INVALID_VOLTRANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    sim::SdConfig config;
    config.powerUpTrials = c.busyAnswers;
    if (c.neverReady) config.faults.push_back({sim::SdFault::Kind::Busy});
    insert(sim::SdKind::SdscV2, config);
    EXPECT_EQ(SD_Init(), c.result);
    EXPECT_EQ(std::count(commands().begin(), commands().end(), Cmd{41, 0xC0100000}), 65535);
  }
}

// Each row breaks one step and compares the complete command list, which also proves that nothing
// is sent after the failure. The lists are prefixes of the normal sequence: 3 entries end with the
// first CMD55, 7 with the second ACMD41, 12 with CMD2 and 13 with CMD3.
TEST_F(SdDriverTest, IdentificationFailures) {
  using K = sim::SdFault::Kind;
  // Copies the first n commands; n must not exceed the length of the list.
  auto upTo = [](Cmds c, size_t n) { return Cmds(c.begin(), c.begin() + n); };
  const Cmds v2 = initSequence(true, 4, 0xC0100000);
  struct Case {
    const char* what;
    sim::SdFault fault;
    SD_Error result;
    Cmds commands;
  };
  const Case cases[] = {
      // CCRCFAIL of CMD8 counts as an answer and stays set: the checker of the CMD55 after it
      // finds it at once, before that command is out.
      {"CMD8 answer with bad CRC", {K::CommandCrc, false, 8}, SD_CMD_CRC_FAIL, upTo(v2, 2)},
      {"first CMD55 unanswered", {K::CommandTimeout, false, 55}, SD_CMD_RSP_TIMEOUT, upTo(v2, 3)},
      {"ACMD41 unanswered", {K::CommandTimeout, true, 41, 2}, SD_CMD_RSP_TIMEOUT, upTo(v2, 7)},
      {"CMD2 with bad CRC", {K::CommandCrc, false, 2}, SD_CMD_CRC_FAIL, upTo(v2, v2.size() - 2)},
      {"CMD3 with the ERROR bit", {K::R6Error}, SD_GENERAL_UNKNOWN_ERROR, upTo(v2, v2.size() - 1)},
      {"CMD9 unanswered", {K::CommandTimeout, false, 9}, SD_CMD_RSP_TIMEOUT, v2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    sim::SdConfig config;
    config.faults.push_back(c.fault);
    insert(sim::SdKind::SdscV2, config);
    EXPECT_EQ(SD_Init(), c.result);
    EXPECT_EQ(commands(), c.commands);
  }
}

// The card is a version 2 model whose CMD8 answer is suppressed, so the type found must rest on
// what the driver saw and not on what the card is. The expected list has the extra CMD55 and an
// ACMD41 argument without bit 30.
TEST_F(SdDriverTest, CardNotAnsweringCmd8IsVersion1) {
  sim::SdConfig config;
  config.faults.push_back({sim::SdFault::Kind::CommandTimeout, false, 8});
  insert(sim::SdKind::SdscV2, config);
  EXPECT_EQ(SD_Init(), SD_OK);
  EXPECT_EQ(commands(), initSequence(false, 4, 0x80100000));
  SD_CardInfo info{};
  SD_GetCardInfo(&info);
  EXPECT_EQ(info.CardType, SD_TYPE_V1_STD_CAPACITY);

  // A second power-up finds the type anew.
  bringUp();
  // High capacity first, then version 1: a type kept from the earlier card would show in the last
  // check.
  insert(sim::SdKind::Sdhc);
  ASSERT_EQ(SD_Init(), SD_OK);
  bringUp();
  insert(sim::SdKind::SdscV1);
  ASSERT_EQ(SD_Init(), SD_OK);
  SD_GetCardInfo(&info);
  EXPECT_EQ(info.CardType, SD_TYPE_V1_STD_CAPACITY);
}

// Silence on CMD8 alone does not end the identification, since a version 1 card is silent too. The
// extra CMD55 goes out regardless of its outcome, and the next unanswered CMD55 ends the attempt,
// before any ACMD41.
TEST_F(SdDriverTest, NoCardInTheSlot) {
  emptySlot();
  EXPECT_EQ(SD_Init(), SD_CMD_RSP_TIMEOUT);
  EXPECT_EQ(commands(), (Cmds{{0, 0}, {8, 0x1AA}, {55, 0}, {55, 0}}));
}

TEST_F(SdDriverTest, NoCardClockEndsCmd0After10000Polls) {
  bringUp(/*crystal=*/false);  // no PLL, so no SDIOCLK: CMD0 never goes out
  insert(sim::SdKind::SdscV2);
  // Recorded from here so that the polling of the status register can be counted access by access.
  record();
  EXPECT_EQ(SD_Init(), SD_CMD_RSP_TIMEOUT);
  record(false);
  EXPECT_TRUE(commands().empty());
  // Ends up at the last write to the command register. As CMD0 never completes there is no later
  // command, so all status accesses from there on belong to its wait.
  size_t cmdWrite = 0;
  for (size_t i = 0; i < accesses().size(); ++i)
    if (accesses()[i].addr == kCmdReg && accesses()[i].write) cmdWrite = i;
  size_t polls = 0;
  for (size_t i = cmdWrite; i < accesses().size(); ++i) polls += accesses()[i].addr == kSta;
  EXPECT_EQ(polls, 10000u);
  // The wait gives up without touching the clear register: no flag was raised, so there is nothing
  // to clear.
  EXPECT_EQ(writesTo(kIcr), 0u);
}

// Calls the identification step directly, without the power-up that SD_Init() performs first.
// After SDIO_DeInit() the supply bits are at their reset value, off, and the step has to refuse
// before it writes to the command register.
TEST_F(SdDriverTest, IdentificationNeedsTheSupply) {
  insert(sim::SdKind::SdscV2);
  SD_GPIO_Configuration();
  SDIO_DeInit();
  record();
  EXPECT_EQ(SD_InitializeCards(), SD_REQUEST_NOT_APPLICABLE);
  EXPECT_EQ(writesTo(kCmdReg), 0u);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SdDriverTest, PortPinsAfterTheSetUp) {
  using namespace gpioimage;
  // A new board without SystemInit(), so the snapshot shows the ports before any firmware has run.
  // The expectation is that snapshot plus the listed pins, so a change to any other pin fails as
  // well.
  makeBoard({});
  Ports before = snapshot(board());
  SD_GPIO_Configuration();
  // D0-D3 and CMD pulled up, CK without pull; all SDIO (12), push-pull at 25 MHz.
  expectPorts(board(), expected(before, {{'C', 8, kAf, kPushPull, kSpeed25, kPullUp, 12},
                                         {'C', 9, kAf, kPushPull, kSpeed25, kPullUp, 12},
                                         {'C', 10, kAf, kPushPull, kSpeed25, kPullUp, 12},
                                         {'C', 11, kAf, kPushPull, kSpeed25, kPullUp, 12},
                                         {'C', 12, kAf, kPushPull, kSpeed25, kNoPull, 12},
                                         {'D', 2, kAf, kPushPull, kSpeed25, kPullUp, 12}}));
}

// The first card gives the driver the address 0x1234. The second offers 0x4321 in an answer that
// also carries error bits, and the driver must not adopt it.
TEST_F(SdDriverTest, R6ErrorLeavesTheAddress) {
  insert(sim::SdKind::SdscV2);
  ASSERT_EQ(SD_Init(), SD_OK);
  sim::SdConfig config;
  config.rca = 0x4321;
  insert(sim::SdKind::SdscV2, config);
  // The upper half of the payload is the offered address, the lower half the status: 0xA000 has
  // bits 15 and 13 set, COM_CRC_ERROR and ERROR. The expected code is the one for ERROR, so that
  // bit is decided first although it is the lower of the two.
  tap_->editAnswer = [](uint8_t index, uint32_t, sim::SdResponse& r) {
    if (index == 3) r = shortAnswer(3, 0x4321A000);  // ERROR and COM_CRC_ERROR
  };
  EXPECT_EQ(SD_Init(), SD_GENERAL_UNKNOWN_ERROR);
  // CMD3 is the last command: no CMD9 is sent to an address that was refused.
  EXPECT_EQ(commands().back(), (Cmd{3, 0}));
  SD_CardInfo info{};
  SD_GetCardInfo(&info);
  EXPECT_EQ(info.RCA, kRca);
}

// ---- the R1 checker and the flags it leaves

// The bits come from the card model, the codes from the driver's table: a bit written wrong on
// one side shows here.
TEST_F(SdDriverTest, R1ErrorBitsInOrder) {
  using C = sim::SdCard;
  insert(sim::SdKind::SdscV2);
  ASSERT_EQ(SD_Init(), SD_OK);
  struct Case {
    uint32_t status;
    SD_Error result;
  };
  // Listed from bit 31 down to bit 3, the order in which the driver is expected to decide. The
  // single-bit rows check the codes; the combined rows added below check the order.
  const Case errors[] = {
      {C::OUT_OF_RANGE, SD_ADDR_OUT_OF_RANGE},
      {C::ADDRESS_ERROR, SD_ADDR_MISALIGNED},
      {C::BLOCK_LEN_ERROR, SD_BLOCK_LEN_ERR},
      {C::ERASE_SEQ_ERROR, SD_ERASE_SEQ_ERR},
      {C::ERASE_PARAM, SD_BAD_ERASE_PARAM},
      {C::WP_VIOLATION, SD_WRITE_PROT_VIOLATION},
      {C::LOCK_UNLOCK_FAILED, SD_LOCK_UNLOCK_FAILED},
      {C::COM_CRC_ERROR, SD_COM_CRC_FAILED},
      {C::ILLEGAL_COMMAND, SD_ILLEGAL_CMD},
      {C::CARD_ECC_FAILED, SD_CARD_ECC_FAILED},
      {C::CC_ERROR, SD_CC_ERROR},
      {C::ERROR, SD_GENERAL_UNKNOWN_ERROR},
      {C::UNDERRUN, SD_STREAM_READ_UNDERRUN},
      {C::OVERRUN, SD_STREAM_WRITE_OVERRUN},
      {C::CSD_OVERWRITE, SD_CID_CSD_OVERWRITE},
      {C::WP_ERASE_SKIP, SD_WP_ERASE_SKIP},
      {C::CARD_ECC_DISABLED, SD_CARD_ECC_DISABLED},
      {C::ERASE_RESET, SD_ERASE_RESET},
      {C::AKE_SEQ_ERROR, SD_AKE_SEQ_ERROR},
  };
  std::vector<Case> cases(std::begin(errors), std::end(errors));
  // Several at once: the highest decides.
  cases.push_back({C::OUT_OF_RANGE | C::ADDRESS_ERROR, SD_ADDR_OUT_OF_RANGE});
  // Bit 22 against bit 19: the higher one gives the code.
  cases.push_back({C::ILLEGAL_COMMAND | C::ERROR, SD_ILLEGAL_CMD});
  cases.push_back({C::WP_ERASE_SKIP | C::CARD_ECC_DISABLED | C::ERASE_RESET | C::AKE_SEQ_ERROR,
                   SD_WP_ERASE_SKIP});
  // Locked, every CURRENT_STATE bit, ready, APP_CMD: no error.
  cases.push_back({C::CARD_IS_LOCKED | 0xFu << 9 | C::READY_FOR_DATA | C::APP_CMD, SD_OK});
  // Every other bit alone is no error either.
  uint32_t errorBits = 0;
  // Collects the 19 error bits, so that the loop below adds a row for the 13 others. All 32 bits
  // of the status are then tried alone.
  for (const auto& e : errors) errorBits |= e.status;
  for (unsigned bit = 0; bit < 32; ++bit)
    if ((errorBits & 1u << bit) == 0) cases.push_back({1u << bit, SD_OK});

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    // One initialisation serves all rows, because the status of CMD7 is scripted each time and the
    // state the card is really in does not reach the checker. The hook refers to the row by
    // reference and is replaced before the next row.
    tap_->editAnswer = [&](uint8_t index, uint32_t, sim::SdResponse& r) {
      if (index == 7) r = shortAnswer(7, c.status);
    };
    EXPECT_EQ(SD_SelectDeselect(kRca << 16), c.result);
  }
}

// Shows at which point the checker clears the flags. A time-out or CRC failure clears its own flag
// and leaves 0x500 from the write before. A foreign index also leaves CMDREND, 0x40, giving 0x540.
// Once the index matches, the static flags are cleared before the card status is looked at, so a
// status error leaves 0, just as success does.
TEST_F(SdDriverTest, FlagsLeftByTheR1Checker) {
  struct Case {
    const char* what;
    sim::SdResponse answer;
    SD_Error result;
    uint32_t flagsAfter;  // static flags; DATAEND and DBCKEND were left set by the write
  };
  // A default response is not marked as present, so the controller runs into its time-out.
  sim::SdResponse silent;
  // The status 0x700 is harmless: CURRENT_STATE 3, which is 3 << 9 = 0x600, plus READY_FOR_DATA,
  // 0x100.
  const Case cases[] = {
      {"time-out", silent, SD_CMD_RSP_TIMEOUT, 0x500},
      {"CRC failure", shortAnswer(7, 0x700, false), SD_CMD_CRC_FAIL, 0x500},
      {"foreign index", shortAnswer(8, 0x700), SD_ILLEGAL_CMD, 0x540},
      {"card-status error", shortAnswer(7, 1u << 31), SD_ADDR_OUT_OF_RANGE, 0},
      {"success", shortAnswer(7, 0x700), SD_OK, 0},
  };
  std::vector<uint32_t> block(128, 0x5A5A5A5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(SD_MODE_POLLING);
    // SD_WriteBlock() sends no CMD16 to a standard-capacity card, and the SCR read in initCard()
    // left the length at 8. Without this read the write would run with the wrong block length.
    ASSERT_EQ(SD_ReadBlock(0, block.data(), 512), SD_OK);  // block length back to 512
    ASSERT_EQ(SD_WriteBlock(0, block.data(), 512), SD_OK);
    letCardProgram();
    // Proves the starting point: if the write left no flags behind, the rows that expect 0x500 or
    // 0 would say nothing about clearing.
    ASSERT_EQ(staticFlags(), 0x500u);
    tap_->editAnswer = [&](uint8_t index, uint32_t, sim::SdResponse& r) {
      if (index == 7) r = c.answer;
    };
    EXPECT_EQ(SD_SelectDeselect(kRca << 16), c.result);
    EXPECT_EQ(staticFlags(), c.flagsAfter);
  }
}

// ---- card information

TEST_F(SdDriverTest, CardInformationExamples) {
  // The first four numbers go into the CSD, the last three are what the driver has to make of
  // them.
  struct Case {
    const char* what;
    sim::SdKind kind;
    uint32_t csdStructure, cSize, cSizeMult, readBlLen;
    uint32_t capacity, blockSize, deviceSize;
  };
  // Standard capacity is (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN: 4096 * 512 * 1024 =
  // 2147483648 for the first row. High capacity is (C_SIZE + 1) * 512 KiB: 1001 * 524288 =
  // 524812288. A result of 2^32 does not fit the 32-bit field and is given as 0xFFFFFFFF, in
  // either layout.
  const Case cases[] = {
      {"2 GiB, 1024-byte blocks", sim::SdKind::SdscV2, 0, 4095, 7, 10, 2147483648u, 1024, 4095},
      {"1 GiB, 512-byte blocks", sim::SdKind::SdscV2, 0, 4095, 7, 9, 1073741824u, 512, 4095},
      {"4 GiB does not fit", sim::SdKind::SdscV2, 0, 4095, 7, 11, 0xFFFFFFFFu, 2048, 4095},
      // the type code decides the layout, not the structure field
      {"CSD 2.0 on a standard card", sim::SdKind::SdscV2, 1, 4095, 7, 9, 1073741824u, 512, 4095},
      {"high capacity, C_SIZE 1000", sim::SdKind::Sdhc, 1, 1000, 0, 9, 524812288u, 512, 1000},
      {"high capacity, 4 GiB", sim::SdKind::Sdhc, 1, 8191, 0, 9, 0xFFFFFFFFu, 512, 8191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(c.kind);
    uint32_t csd[4] = {};
    setBits(csd, 127, 126, c.csdStructure);
    setBits(csd, 83, 80, c.readBlLen);
    // C_SIZE sits in different bits in the two layouts. The choice follows the card kind and not
    // csdStructure, so the row with structure 1 on a standard card still has its size where the
    // driver looks for it.
    if (c.kind == sim::SdKind::Sdhc) {
      setBits(csd, 69, 48, c.cSize);
    } else {
      setBits(csd, 73, 62, c.cSize);
      setBits(csd, 49, 47, c.cSizeMult);
    }
    tap_->editAnswer = [&](uint8_t index, uint32_t, sim::SdResponse& r) {
      if (index == 9) r = longAnswer(csd);
    };
    ASSERT_EQ(SD_Init(), SD_OK);
    SD_CardInfo info;
    // A filler makes fields that the driver does not write visible. The high-capacity layout has
    // no size multiplier, so that field must still hold 0xA5 after the call.
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(SD_GetCardInfo(&info), SD_OK);
    EXPECT_EQ(info.CardCapacity, c.capacity);
    EXPECT_EQ(info.CardBlockSize, c.blockSize);
    EXPECT_EQ(info.SD_csd.DeviceSize, c.deviceSize);
    EXPECT_EQ(info.SD_csd.CSDStruct, c.csdStructure);
    if (c.kind == sim::SdKind::Sdhc) {
      EXPECT_EQ(info.SD_csd.DeviceSizeMul, 0xA5);  // the caller's
    }
  }
}

// Builds both registers from bit positions and compares each decoded member, so a wrong shift,
// mask or word shows as a wrong number next to its neighbours. Bits 75..74 and 20..17 of the CSD
// are left at 0 and are expected as 0 in Reserved2 and Reserved3.
TEST_F(SdDriverTest, EveryRegisterField) {
  // Each field gets a value of its own width with its top and bottom bits set where it has two.
  uint32_t csd[4] = {}, cid[4] = {};
  struct Field {
    unsigned hi, lo;
    uint32_t value;
  };
  const Field csdFields[] = {
      {127, 126, 1},   {125, 122, 9},   {121, 120, 2},   {119, 112, 0x81}, {111, 104, 0x42},
      {103, 96, 0x32}, {95, 84, 0x8B5}, {83, 80, 9},     {79, 79, 1},      {78, 78, 0},
      {77, 77, 1},     {76, 76, 1},     {73, 62, 0xC03}, {61, 59, 5},      {58, 56, 3},
      {55, 53, 6},     {52, 50, 1},     {49, 47, 5},     {46, 46, 1},      {45, 39, 0x41},
      {38, 32, 0x63},  {31, 31, 1},     {30, 29, 2},     {28, 26, 5},      {25, 22, 9},
      {21, 21, 1},     {16, 16, 1},     {15, 15, 0},     {14, 14, 1},      {13, 13, 1},
      {12, 12, 0},     {11, 10, 2},     {9, 8, 1},
  };
  for (const auto& f : csdFields) setBits(csd, f.hi, f.lo, f.value);
  const Field cidFields[] = {
      {127, 120, 0x03}, {119, 104, 0x4142},   {103, 64, 0},  // PNM below
      {63, 56, 0x91},   {55, 24, 0x89ABCDEF}, {23, 20, 0x9}, {19, 8, 0x8C3},
  };
  for (const auto& f : cidFields) setBits(cid, f.hi, f.lo, f.value);
  const char* pnm = "PQRST";
  // The 40 bits of the name exceed what setBits() takes at once, so the name goes in byte by byte:
  // P to bits 103..96, T to bits 71..64. The driver splits it as 0x50515253 and 0x54.
  for (int i = 0; i < 5; ++i) setBits(cid, 103 - 8 * i, 96 - 8 * i, uint8_t(pnm[i]));

  insert(sim::SdKind::SdscV2);
  tap_->editAnswer = [&](uint8_t index, uint32_t, sim::SdResponse& r) {
    if (index == 9) r = longAnswer(csd);
    if (index == 2) r = longAnswer(cid);
  };
  ASSERT_EQ(SD_Init(), SD_OK);
  SD_CardInfo info{}, again{};
  SD_GetCardInfo(&info);
  SD_GetCardInfo(&again);
  // Decoding a second time must give the same result, so the call may not use up or alter the
  // registers the driver has stored.
  EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);

  // The checksum is not in csd; longAnswer() computes it while building the token. The shift
  // removes the end bit, which is expected separately as the 1 at the end of the list.
  const uint8_t csdCrc = uint8_t(longAnswer(csd).bytes[16] >> 1);
  const SD_CSD& s = info.SD_csd;
  const std::vector<uint32_t> gotCsd = {s.CSDStruct,
                                        s.SysSpecVersion,
                                        s.Reserved1,
                                        s.TAAC,
                                        s.NSAC,
                                        s.MaxBusClkFrec,
                                        s.CardComdClasses,
                                        s.RdBlockLen,
                                        s.PartBlockRead,
                                        s.WrBlockMisalign,
                                        s.RdBlockMisalign,
                                        s.DSRImpl,
                                        s.Reserved2,
                                        s.DeviceSize,
                                        s.MaxRdCurrentVDDMin,
                                        s.MaxRdCurrentVDDMax,
                                        s.MaxWrCurrentVDDMin,
                                        s.MaxWrCurrentVDDMax,
                                        s.DeviceSizeMul,
                                        s.EraseGrSize,
                                        s.EraseGrMul,
                                        s.WrProtectGrSize,
                                        s.WrProtectGrEnable,
                                        s.ManDeflECC,
                                        s.WrSpeedFact,
                                        s.MaxWrBlockLen,
                                        s.WriteBlockPaPartial,
                                        s.Reserved3,
                                        s.ContentProtectAppli,
                                        s.FileFormatGrouop,
                                        s.CopyFlag,
                                        s.PermWrProtect,
                                        s.TempWrProtect,
                                        s.FileFormat,
                                        s.ECC,
                                        s.CSD_CRC,
                                        s.Reserved4};
  const std::vector<uint32_t> wantCsd = {
      1, 9,    2,    0x81, 0x42, 0x32, 0x8B5, 9, 1, 0, 1, 1, 0, 0xC03, 5, 3, 6,      1, 5,
      1, 0x41, 0x63, 1,    2,    5,    9,     1, 0, 1, 0, 1, 1, 0,     2, 1, csdCrc, 1};
  EXPECT_EQ(gotCsd, wantCsd);
  EXPECT_EQ(info.CardBlockSize, 512u);
  // (3075 + 1) * 128 * 512 = 201588736 bytes.
  EXPECT_EQ(info.CardCapacity, (0xC03u + 1) << (5 + 2) << 9);

  const uint8_t cidCrc = uint8_t(longAnswer(cid).bytes[16] >> 1);
  const SD_CID& d = info.SD_cid;
  const std::vector<uint32_t> gotCid = {
      d.ManufacturerID, d.OEM_AppliID, d.ProdName1,    d.ProdName2, d.ProdRev,
      d.ProdSN,         d.Reserved1,   d.ManufactDate, d.CID_CRC,   d.Reserved2};
  const std::vector<uint32_t> wantCid = {3,          0x4142, 0x50515253, 0x54,   0x91,
                                         0x89ABCDEF, 9,      0x8C3,      cidCrc, 1};
  EXPECT_EQ(gotCid, wantCid);
}

// ---- bus width and transfer mode

TEST_F(SdDriverTest, BusWidth) {
  // The width change first reads the 8-byte SCR: block length 8, then ACMD51 with its CMD55. A
  // refusal based on the SCR ends there; an accepted request goes on with CMD55 and ACMD6, whose
  // argument is 0 for one bit and 2 for four.
  const Cmds scrRead = {{16, 8}, {55, kRca << 16}, {51, 0}};
  auto with = [&](std::initializer_list<Cmd> tail) {
    Cmds c = scrRead;
    c.insert(c.end(), tail);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> scr;  // as the card sends it; empty: the card's own (1 and 4 bits)
    uint32_t request;
    SD_Error result;
    Cmds commands;
    uint32_t clkcr;
  };
  // The low half of the second SCR byte lists the widths: bit 0 for one line, bit 2 for four, so
  // 0x35 offers both, 0x31 one line and 0x34 four. The clock register goes from 0x101 to 0x901,
  // which is bit 11, after an accepted 4-bit request; refused requests leave it alone. Eight bits
  // are refused without asking the card.
  const Case cases[] = {
      {"1 bit", {}, SD_BUS_1BIT, SD_OK, with({{55, kRca << 16}, {6, 0}}), 0x101},
      {"4 bits", {}, SD_BUS_4BIT, SD_OK, with({{55, kRca << 16}, {6, 2}}), 0x901},
      {"8 bits refused", {}, SD_BUS_8BIT, SD_UNSUPPORTED_FEATURE, {}, 0x101},
      {"no width code is 1 bit", {}, 0x1234, SD_OK, with({{55, kRca << 16}, {6, 0}}), 0x101},
      {"both widths, 1 bit",
       {0x02, 0x35, 0x80, 0x00, 0, 0, 0, 0},
       SD_BUS_1BIT,
       SD_OK,
       with({{55, kRca << 16}, {6, 0}}),
       0x101},
      {"both widths, 4 bits",
       {0x02, 0x35, 0x80, 0x00, 0, 0, 0, 0},
       SD_BUS_4BIT,
       SD_OK,
       with({{55, kRca << 16}, {6, 2}}),
       0x901},
      {"1 bit only, 4 asked",
       {0x02, 0x31, 0x80, 0x00, 0, 0, 0, 0},
       SD_BUS_4BIT,
       SD_REQUEST_NOT_APPLICABLE,
       scrRead,
       0x101},
      {"4 bits only, 1 asked",
       {0x02, 0x34, 0x80, 0x00, 0, 0, 0, 0},
       SD_BUS_1BIT,
       SD_REQUEST_NOT_APPLICABLE,
       scrRead,
       0x101},
      // the widths are in the first FIFO word; the second must not be taken for it
      {"widths only in the second word",
       {0, 0, 0, 0, 0x02, 0x35, 0x80, 0x00},
       SD_BUS_1BIT,
       SD_REQUEST_NOT_APPLICABLE,
       scrRead,
       0x101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(sim::SdKind::SdscV2);
    ASSERT_EQ(SD_Init(), SD_OK);
    ASSERT_EQ(SD_SelectDeselect(kRca << 16), SD_OK);
    commands().clear();
    // Rows without a scripted SCR leave the hook unset. The others overwrite the block in place,
    // and the tap then gives it matching checksums.
    if (!c.scr.empty())
      tap_->editBlock = [&](uint8_t* data, unsigned& n) {
        ASSERT_EQ(n, 8u);
        std::copy(c.scr.begin(), c.scr.end(), data);
      };
    EXPECT_EQ(SD_EnableWideBusOperation(c.request), c.result);
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(reg(SDIO_BASE + 0x04), c.clkcr);
  }
}

// Neither call sends a command, so the lock must be known from an answer received earlier. It
// stops bus-width changes and reads, but not the selection.
TEST_F(SdDriverTest, LockedCardRefusesTheBusWidth) {
  sim::SdConfig config;
  config.faults.push_back({sim::SdFault::Kind::Locked});
  insert(sim::SdKind::SdscV2, config);
  ASSERT_EQ(SD_Init(), SD_OK);
  ASSERT_EQ(SD_SelectDeselect(kRca << 16), SD_OK);  // CARD_IS_LOCKED is no error
  commands().clear();
  EXPECT_EQ(SD_EnableWideBusOperation(SD_BUS_1BIT), SD_LOCK_UNLOCK_FAILED);
  EXPECT_TRUE(commands().empty());
  uint32_t buf[128];
  EXPECT_EQ(SD_ReadBlock(0, buf, 512), SD_LOCK_UNLOCK_FAILED);
  EXPECT_TRUE(commands().empty());
}

// An invalid mode must leave the old one in force. The read after it is checked for not touching
// the interrupt mask, which polling does not need.
TEST_F(SdDriverTest, DeviceModeChoosesHowDataMoves) {
  insert(sim::SdKind::SdscV2);
  initCard(SD_MODE_POLLING);
  EXPECT_EQ(SD_SetDeviceMode(3), SD_INVALID_PARAMETER);
  std::vector<uint32_t> buf(128);
  record();
  ASSERT_EQ(SD_ReadBlock(0, buf.data(), 512), SD_OK);
  EXPECT_EQ(writesTo(kMask), 0u);  // still polling
  EXPECT_EQ(SD_SetDeviceMode(SD_MODE_INTERRUPT), SD_OK);
  ASSERT_EQ(SD_ReadBlock(512, buf.data(), 512), SD_OK);
  EXPECT_EQ(std::memcmp(buf.data(), imageAt(512), 512), 0);
  record(false);
  // The recording covers both reads, but the polled one wrote no mask, so the two values belong to
  // the interrupt read. 0x832A is DCRCFAIL, DTIMEOUT, RXOVERR, DATAEND, STBITERR and the half-full
  // receive FIFO.
  std::vector<uint32_t> masks;
  for (const auto& a : accesses())
    if (a.addr == kMask && a.write) masks.push_back(a.value);
  EXPECT_EQ(masks,
            (std::vector<uint32_t>{0x832A, 0}));  // unmasked by the read, masked by the handler
}

// ---- transfers

TEST_F(SdDriverTest, WrittenBlocksReadBackInEveryMode) {
  // Each round writes three blocks together and the fourth alone, then reads all four together and
  // the second alone. A fault in either write path or either read path breaks one of the
  // comparisons.
  const uint32_t modes[] = {SD_MODE_POLLING, SD_MODE_INTERRUPT, SD_MODE_DMA};
  for (sim::SdKind kind : {sim::SdKind::SdscV2, sim::SdKind::Sdhc}) {
    for (uint32_t mode : modes) {
      SCOPED_TRACE(testing::Message() << sim::sdKindName(kind) << " mode " << mode);
      bringUp();
      insert(kind);
      initCard(mode);
      const uint32_t addr = 8 * 512;
      // Callers pass byte addresses for both kinds. A high-capacity card is addressed in blocks,
      // so 4096 goes out as 8; a standard card gets 4096 itself.
      const uint32_t arg = kind == sim::SdKind::Sdhc ? 8 : addr;
      // The read buffer starts with a filler, so a word that was not delivered cannot pass as
      // data.
      std::vector<uint32_t> out(4 * 128), in(4 * 128, 0xEEEEEEEE);
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint32_t(i * 0x01010101u) ^ (mode << 28) ^ 0x3C;

      EXPECT_EQ(SD_WriteMultiBlocks(addr, out.data(), 512, 3), SD_OK);
      const Cmds multiWrite = {{16, 512}, {13, kRca << 16}, {55, kRca << 16},
                               {23, 3},   {25, arg},        {12, 0}};
      // At least one CMD13 must follow the stop command. How many there are depends on how long
      // the card programs, so the number is not fixed, but no other command may be among them.
      ASSERT_GE(commands().size(), multiWrite.size() + 1);
      EXPECT_EQ(Cmds(commands().begin(), commands().begin() + 6), multiWrite);
      for (size_t i = 6; i < commands().size(); ++i)
        EXPECT_EQ(commands()[i], (Cmd{13, kRca << 16}));
      // The multi-block write returns after the programming is over. The single write below does
      // not wait, which is why letCardProgram() follows it.
      EXPECT_EQ(card_->state(), sim::SdState::Tran);
      commands().clear();

      // Goes out as CMD24 alone and relies on the block length of 512 set by the write before it.
      EXPECT_EQ(SD_WriteBlock(addr + 3 * 512, out.data() + 3 * 128, 512), SD_OK);
      EXPECT_EQ(commands(), (Cmds{{24, arg + (kind == sim::SdKind::Sdhc ? 3 : 3 * 512)}}));
      commands().clear();
      letCardProgram();

      EXPECT_EQ(SD_ReadMultiBlocks(addr, in.data(), 512, 4), SD_OK);
      EXPECT_EQ(commands(), (Cmds{{16, 512}, {18, arg}, {12, 0}}));
      EXPECT_EQ(in, out);
      commands().clear();

      std::vector<uint32_t> one(128);
      EXPECT_EQ(SD_ReadBlock(addr + 512, one.data(), 512), SD_OK);
      EXPECT_EQ(commands(), (Cmds{{16, 512}, {17, arg + (kind == sim::SdKind::Sdhc ? 1 : 512)}}));
      EXPECT_EQ(std::memcmp(one.data(), out.data() + 128, 512), 0);

      card_->flush();
      // Compares the backing image too. Reading back through the driver would miss a write and a
      // read that are wrong in the same way, such as both using a shifted address.
      EXPECT_EQ(std::memcmp(imageAt(addr), out.data(), 4 * 512), 0);
    }
  }
}

TEST_F(SdDriverTest, FourBitBusCarriesTheSameData) {
  insert(sim::SdKind::SdscV2);
  initCard(SD_MODE_DMA);
  ASSERT_EQ(SD_EnableWideBusOperation(SD_BUS_4BIT), SD_OK);
  EXPECT_EQ(card_->dataLines(), 4u);
  std::vector<uint32_t> out(256), in(256);
  // The multiplier is odd, so all words differ and a lost, repeated or swapped word shows.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint32_t(0x9E3779B9u * (i + 1));
  ASSERT_EQ(SD_WriteMultiBlocks(0, out.data(), 512, 2), SD_OK);
  ASSERT_EQ(SD_ReadMultiBlocks(0, in.data(), 512, 2), SD_OK);
  EXPECT_EQ(in, out);
}

// Gives the result together with the commands sent before it, which shows how far a call got.
// Missing buffers and bad block sizes stop before any command; a transfer that is too long is
// found after CMD16, and for a write after CMD13 as well.
TEST_F(SdDriverTest, ArgumentChecks) {
  struct Case {
    const char* what;
    sim::SdKind kind;
    std::function<SD_Error(uint32_t*)> call;
    SD_Error result;
    Cmds commands;
    bool untouched = false;  // TransferError as it was
  };
  // 65536 * 512 is 2^25, one more than the 25-bit data-length register can hold. On a
  // high-capacity card the block size asked for is replaced by 512, so sizes 0, 3 and 4096 are
  // accepted there, and the address is divided by 512: 1024 becomes 2, 4096 becomes 8.
  const Case cases[] = {
      {"read, no buffer",
       sim::SdKind::SdscV2,
       [](uint32_t*) { return SD_ReadBlock(0, nullptr, 512); },
       SD_INVALID_PARAMETER,
       {},
       true},
      {"multi-block read, no buffer",
       sim::SdKind::SdscV2,
       [](uint32_t*) { return SD_ReadMultiBlocks(0, nullptr, 512, 2); },
       SD_INVALID_PARAMETER,
       {},
       true},
      {"multi-block write, no buffer",
       sim::SdKind::SdscV2,
       [](uint32_t*) { return SD_WriteMultiBlocks(0, nullptr, 512, 2); },
       SD_INVALID_PARAMETER,
       {},
       true},
      {"write, no buffer",
       sim::SdKind::SdscV2,
       [](uint32_t*) { return SD_WriteBlock(0, nullptr, 512); },
       SD_INVALID_PARAMETER,
       {},
       true},
      {"block size 0",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadBlock(0, b, 0); },
       SD_INVALID_PARAMETER,
       {}},
      {"block size 3",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 3, 2); },
       SD_INVALID_PARAMETER,
       {}},
      {"block size 4096",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 4096, 2); },
       SD_INVALID_PARAMETER,
       {}},
      {"single write of 1024 bytes",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteBlock(0, b, 1024); },
       SD_INVALID_PARAMETER,
       {}},
      {"high capacity: block size replaced",
       sim::SdKind::Sdhc,
       [](uint32_t* b) { return SD_ReadBlock(1024, b, 3); },
       SD_OK,
       {{16, 512}, {17, 2}}},
      {"high capacity: single write of any size",
       sim::SdKind::Sdhc,
       [](uint32_t* b) { return SD_WriteBlock(4096, b, 0); },
       SD_OK,
       {{24, 8}}},
      {"high capacity: multi-block write block size replaced",
       sim::SdKind::Sdhc,
       [](uint32_t* b) { return SD_WriteMultiBlocks(4096, b, 4096, 1); },
       SD_OK,
       {{16, 512}, {13, kRca << 16}, {13, kRca << 16}}},
      {"multi-block read of 1 block",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 1); },
       SD_OK,
       {{16, 512}}},
      {"multi-block read of 0 blocks",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 256, 0); },
       SD_OK,
       {{16, 256}}},
      {"multi-block write of 0 blocks",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 0); },
       SD_OK,
       {{16, 512}, {13, kRca << 16}, {13, kRca << 16}}},
      {"read of 32 MiB",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 65536); },
       SD_INVALID_PARAMETER,
       {{16, 512}}},
      {"write of 32 MiB",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 65536); },
       SD_INVALID_PARAMETER,
       {{16, 512}, {13, kRca << 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(c.kind);
    initCard(SD_MODE_POLLING);
    std::vector<uint32_t> buf(128, 0xDDDDDDDD);
    // A value that no row would leave by itself. It separates calls that return before resetting
    // the error, those without a buffer, from calls that reset it and then refuse.
    TransferError = SD_DATA_TIMEOUT;
    EXPECT_EQ(c.call(buf.data()), c.result);
    EXPECT_EQ(commands(), c.commands);
    // With at most one command sent, no data was read, so the buffer must be as it was. Rows with
    // more commands include a read that fills it.
    if (c.commands.size() <= 1) {
      EXPECT_EQ(buf, std::vector<uint32_t>(128, 0xDDDDDDDD));
    }
    EXPECT_EQ(SD_Error(TransferError), c.untouched ? SD_DATA_TIMEOUT : SD_OK);
  }
}

// A byte count past 32 bits is a transfer too long like any other: refused at the same step,
// after CMD16 (and CMD13), with the same commands as a count just past the data-length
// register. The card refuses the data commands, so that a count wrapped to a short one would
// fail at once instead of waiting for its data.
TEST_F(SdDriverTest, ByteCountPast32BitsIsATransferTooLong) {
  // Each row pairs a count whose product wraps in 32 bits with one that is simply too long. 2 *
  // 0x80000000 wraps to 0 and 512 * 0x800001 wraps to 512, which would look like an ordinary
  // block; 2 * 0x01000000 and 512 * 0x10000 are both 2^25.
  struct Case {
    const char* what;
    sim::SdKind kind;
    std::function<SD_Error(uint32_t*)> wrapping, tooLong;
    Cmds commands;
  };
  const Case cases[] = {
      {"read of 2^32 bytes",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 2, 0x80000000); },
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 2, 0x01000000); },
       {{16, 2}}},
      {"read of 2^32 + 512 bytes",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 0x800001); },
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 0x10000); },
       {{16, 512}}},
      {"write of 2^32 bytes",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 2, 0x80000000); },
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 2, 0x01000000); },
       {{16, 2}, {13, kRca << 16}}},
      {"write of 2^32 + 512 bytes",
       sim::SdKind::SdscV2,
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 0x800001); },
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 0x10000); },
       {{16, 512}, {13, kRca << 16}}},
      {"high capacity: counted in blocks of 512, whatever was asked",
       sim::SdKind::Sdhc,
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 1, 0x800001); },
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 1, 0x10000); },
       {{16, 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cmds sent[2];
    for (int i = 0; i < 2; ++i) {
      bringUp();
      insert(c.kind);
      initCard(SD_MODE_POLLING);
      tap_->editAnswer = [](uint8_t index, uint32_t, sim::SdResponse& r) {
        if (index == 18 || index == 25) r = shortAnswer(index, sim::SdCard::OUT_OF_RANGE);
      };
      std::vector<uint32_t> buf(128, 0xDDDDDDDD);
      // Round 0 makes the wrapping call, round 1 the one that is too long, each on a fresh board,
      // so the two command lists can be compared directly.
      EXPECT_EQ((i ? c.tooLong : c.wrapping)(buf.data()), SD_INVALID_PARAMETER);
      sent[i] = commands();
      EXPECT_EQ(buf, std::vector<uint32_t>(128, 0xDDDDDDDD));
    }
    EXPECT_EQ(sent[0], sent[1]) << "the wrapping count and the too long one";
    EXPECT_EQ(sent[0], c.commands);
  }
}

// 8 bytes are two words, fewer than the eight that make the receive FIFO half full. The bulk path
// never starts, and the words must be fetched after the end of the data.
TEST_F(SdDriverTest, ShortReadsComeFromTheTailDrain) {
  for (uint32_t mode : {SD_MODE_POLLING, SD_MODE_INTERRUPT}) {
    SCOPED_TRACE(mode);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(mode);
    uint32_t buf[4] = {0xDDDDDDDD, 0xDDDDDDDD, 0xDDDDDDDD, 0xDDDDDDDD};
    record();
    ASSERT_EQ(SD_ReadBlock(1000 * 8, buf, 8), SD_OK);
    record(false);
    EXPECT_EQ(std::memcmp(buf, imageAt(8000), 8), 0);
    // The third word guards against reading on past the requested length; the count of FIFO reads
    // checks the same on the controller's side.
    EXPECT_EQ(buf[2], 0xDDDDDDDDu);
    EXPECT_EQ(readsOf(kFifo), 2u);
  }
}

// Multi-block writes whose length is no multiple of 32 bytes: the last run goes word by word,
// and nothing more once all is handed over. The card takes no partial blocks, so every
// answer is scripted and the blocks are kept.
TEST_F(SdDriverTest, WriteTailsWordByWord) {
  struct Case {
    const char* what;
    uint32_t mode;
    uint16_t blockSize;
    uint32_t blocks;
    size_t words;  // FIFO writes
  };
  // 5 blocks of 8 bytes are 40 bytes or ten words: one half-FIFO run of eight, then two single
  // words. Had the length been a multiple of 32, the tail path would not be used.
  const Case cases[] = {
      {"interrupt, 40 bytes: 8 words, then 2", SD_MODE_INTERRUPT, 8, 5, 10},
      {"polling, 40 bytes", SD_MODE_POLLING, 8, 5, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(c.mode);
    // Status 0x900 is CURRENT_STATE 4, tran, with READY_FOR_DATA. The wait after the stop command
    // is therefore over at its first CMD13, which fixes the command list below.
    tap_->editAnswer = [](uint8_t index, uint32_t, sim::SdResponse& r) {
      r = shortAnswer(index, 0x900);
    };
    std::vector<uint8_t> received;
    tap_->takeBlocks = &received;
    uint32_t out[16];
    // Sixteen different words while ten are expected: a write beyond the end would appear as an
    // extra FIFO value instead of going unnoticed.
    for (uint32_t i = 0; i < 16; ++i) out[i] = 0x11111111u * i + 0x0F;
    // Remembers where the recording stands, so that accesses recorded earlier are not counted.
    const size_t from = accesses().size();
    record();
    ASSERT_EQ(SD_WriteMultiBlocks(2048, out, c.blockSize, c.blocks), SD_OK);
    record(false);
    std::vector<uint32_t> fifoWrites;
    for (size_t i = from; i < accesses().size(); ++i)
      if (accesses()[i].addr == kFifo && accesses()[i].write)
        fifoWrites.push_back(accesses()[i].value);
    EXPECT_EQ(fifoWrites, std::vector<uint32_t>(out, out + c.words));
    const size_t bytes = size_t(c.blockSize) * c.blocks;
    ASSERT_EQ(received.size(), bytes);
    EXPECT_EQ(std::memcmp(received.data(), out, bytes), 0);
    EXPECT_EQ(commands(), (Cmds{{16, c.blockSize},
                                {13, kRca << 16},
                                {55, kRca << 16},
                                {23, c.blocks},
                                {25, 2048},
                                {12, 0},
                                {13, kRca << 16}}));
    if (c.mode == SD_MODE_INTERRUPT) {
      EXPECT_EQ(uint32_t(TransferEnd), 1u);
      EXPECT_EQ(uint32_t(NumberOfBytes), 0u);
    }
  }
}

// Whatever the mode, a data error must end the call with its own code instead of leaving it
// waiting, and without a CMD12. The last number of a fault picks the block: 2 is the first block
// of a read made here and 3 the second, while a write counts its own blocks from 1.
TEST_F(SdDriverTest, DataErrorsEndTheWaits) {
  using K = sim::SdFault::Kind;
  struct Case {
    const char* what;
    uint32_t mode;
    sim::SdFault fault;
    std::function<SD_Error(uint32_t*)> call;
    SD_Error result;
  };
  // The card's first data block was the SCR, read by the initialisation.
  const Case cases[] = {
      {"polled read, bad CRC",
       SD_MODE_POLLING,
       {K::ReadCrc, false, 0, 2},
       [](uint32_t* b) { return SD_ReadBlock(0, b, 512); },
       SD_DATA_CRC_FAIL},
      {"polled multi-block read, no data",
       SD_MODE_POLLING,
       {K::ReadTimeout, false, 0, 3},
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 3); },
       SD_DATA_TIMEOUT},
      {"interrupt read, no data",
       SD_MODE_INTERRUPT,
       {K::ReadTimeout, false, 0, 2},
       [](uint32_t* b) { return SD_ReadBlock(0, b, 512); },
       SD_DATA_TIMEOUT},
      {"interrupt multi-block read, bad CRC",
       SD_MODE_INTERRUPT,
       {K::ReadCrc, false, 0, 3},
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 3); },
       SD_DATA_CRC_FAIL},
      {"DMA read, no data",
       SD_MODE_DMA,
       {K::ReadTimeout, false, 0, 2},
       [](uint32_t* b) { return SD_ReadBlock(0, b, 512); },
       SD_DATA_TIMEOUT},
      {"DMA multi-block read, no data",
       SD_MODE_DMA,
       {K::ReadTimeout, false, 0, 3},
       [](uint32_t* b) { return SD_ReadMultiBlocks(0, b, 512, 3); },
       SD_DATA_TIMEOUT},
      {"polled multi-block write, refused block",
       SD_MODE_POLLING,
       {K::WriteCrc},
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 3); },
       SD_DATA_CRC_FAIL},
      {"interrupt multi-block write, refused block",
       SD_MODE_INTERRUPT,
       {K::WriteCrc, false, 0, 2},
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 3); },
       SD_DATA_CRC_FAIL},
      {"DMA multi-block write, refused block",
       SD_MODE_DMA,
       {K::WriteCrc, false, 0, 2},
       [](uint32_t* b) { return SD_WriteMultiBlocks(0, b, 512, 3); },
       SD_DATA_CRC_FAIL},
  };
  std::vector<uint32_t> buf(3 * 128, 0x77777777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(c.mode);
    // Added after the initialisation, so a fault that names no block, such as the polled write's,
    // meets the tested transfer.
    card_->addFault(c.fault);
    EXPECT_EQ(c.call(buf.data()), c.result);
    EXPECT_EQ(std::count_if(commands().begin(), commands().end(),
                            [](const Cmd& x) { return x.first == 12; }),
              0);
    // In the two other modes the handler ends the transfer: it stores the error, leaves
    // TransferEnd at 0, drops the remaining byte count and masks the interrupts, so no further
    // interrupt comes from the failed transfer.
    if (c.mode != SD_MODE_POLLING) {
      EXPECT_EQ(SD_Error(TransferError), c.result);
      EXPECT_EQ(uint32_t(TransferEnd), 0u);
      EXPECT_EQ(uint32_t(NumberOfBytes), 0u);
      EXPECT_EQ(reg(kMask), 0u);
    }
  }
}

// The handler looks at the end of the data before the error flags: with both pending it
// closes the transfer as a success and leaves the CRC failure set.
TEST_F(SdDriverTest, DataEndTogetherWithCrcFailureIsAnEnd) {
  insert(sim::SdKind::SdscV2);
  initCard(SD_MODE_DMA);
  std::vector<uint32_t> buf(128);
  ASSERT_EQ(SD_ReadBlock(0, buf.data(), 512),
            SD_OK);  // returns at the stream's end: DATAEND is handled next
  // Sets the shared variables as if a transfer were open. The error starts with a value other than
  // SD_OK, so the check below proves that the handler wrote it.
  TransferEnd = 0;
  TransferError = SD_DATA_TIMEOUT;
  SDIO_ITConfig(SDIO_IT_DCRCFAIL | SDIO_IT_DATAEND, ENABLE);
  board().sdio.raiseFlags(sim::Sdio::DATAEND |
                          sim::Sdio::DCRCFAIL);  // the interrupt is taken at once
  EXPECT_EQ(SD_Error(TransferError), SD_OK);
  EXPECT_EQ(uint32_t(TransferEnd), 1u);
  // Of the two flags the handler clears only DATAEND. Masking all sources, checked next, keeps the
  // remaining CRC flag from raising the interrupt again.
  EXPECT_EQ(staticFlags() & (sim::Sdio::DATAEND | sim::Sdio::DCRCFAIL),
            uint32_t(sim::Sdio::DCRCFAIL));
  EXPECT_EQ(reg(kMask), 0u);
}

// With several data error flags set, the first in the checker's order decides and is the only
// one cleared. Adjacent pairs of the order fix the whole order.
TEST_F(SdDriverTest, FirstDataErrorDecides) {
  using S = sim::Sdio;
  constexpr uint32_t kErrors = S::DCRCFAIL | S::DTIMEOUT | S::TXUNDERR | S::RXOVERR | S::STBITERR;
  // A second flag of 0 marks the last place in the order, where the flag is raised alone. The
  // second flag is also what must remain set afterwards.
  struct Case {
    uint32_t first, second;
    SD_Error result;
  };
  // The transfer interrupt: DCRCFAIL, DTIMEOUT, RXOVERR, TXUNDERR, STBITERR.
  const Case handler[] = {
      {S::DCRCFAIL, S::DTIMEOUT, SD_DATA_CRC_FAIL}, {S::DTIMEOUT, S::RXOVERR, SD_DATA_TIMEOUT},
      {S::RXOVERR, S::TXUNDERR, SD_RX_OVERRUN},     {S::TXUNDERR, S::STBITERR, SD_TX_UNDERRUN},
      {S::STBITERR, 0, SD_START_BIT_ERR},
  };
  for (const auto& c : handler) {
    SCOPED_TRACE(testing::Message() << "handler " << std::hex << c.first << "+" << c.second);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(SD_MODE_DMA);
    TransferEnd = 0;  // as a transfer starts
    TransferError = SD_OK;
    // Any value other than 0 serves: it shows that the error path resets the count.
    NumberOfBytes = 12;
    SDIO_ITConfig(kErrors, ENABLE);
    board().sdio.raiseFlags(c.first | c.second);  // the interrupt is taken at once
    EXPECT_EQ(SD_Error(TransferError), c.result);
    EXPECT_EQ(uint32_t(TransferEnd), 0u);
    EXPECT_EQ(uint32_t(NumberOfBytes), 0u);
    EXPECT_EQ(reg(kMask), 0u);
    EXPECT_EQ(reg(kSta) & kErrors, c.second);
  }
  // A polled read: DTIMEOUT, DCRCFAIL, RXOVERR, STBITERR. The flags come while the block is on
  // the wire, after the checker of CMD17 has cleared the static flags.
  const Case polled[] = {
      {S::DTIMEOUT, S::DCRCFAIL, SD_DATA_TIMEOUT},
      {S::DCRCFAIL, S::RXOVERR, SD_DATA_CRC_FAIL},
      {S::RXOVERR, S::STBITERR, SD_RX_OVERRUN},
      {S::STBITERR, 0, SD_START_BIT_ERR},
  };
  for (const auto& c : polled) {
    SCOPED_TRACE(testing::Message() << "polled " << std::hex << c.first << "+" << c.second);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(SD_MODE_POLLING);
    // Used as a signal that the block is starting, not to change data. Raising the flags at this
    // point, 50 microseconds on, hits the driver inside its receive loop; flags raised before the
    // call would be cleared by the check of CMD17.
    tap_->editBlock = [&](uint8_t*, unsigned&) {
      board().events().schedule(board().now() + 50 * sim::kFsPerMicro,
                                [&] { board().sdio.raiseFlags(c.first | c.second); });
    };
    std::vector<uint32_t> buf(128);
    EXPECT_EQ(SD_ReadBlock(0, buf.data(), 512), c.result);
    EXPECT_EQ(reg(kSta) & kErrors, c.second);
  }
}

// After a multi-block write the card is asked for its state until it is out of rcv and prg;
// an error bit in its status ends the wait with that error.
TEST_F(SdDriverTest, MultiBlockWriteWaitsOutRcvAndPrg) {
  // The script starts with the stop command, so the CMD13 sent before the data gets the card's own
  // answer. Only states 6 and 7 keep the driver asking; any other state ends the wait with
  // success.
  struct Case {
    const char* what;
    std::vector<uint32_t> states;  // CURRENT_STATE of each CMD13 answer after the data
    uint32_t errorBit;             // in the last answer
    SD_Error result;
  };
  const Case cases[] = {
      {"prg, rcv, prg, then tran", {7, 6, 7, 4}, 0, SD_OK},
      {"stby is not waited for", {3}, 0, SD_OK},
      {"data is not waited for", {5}, 0, SD_OK},
      {"an error bit while in prg", {7, 7}, 1u << 31, SD_ADDR_OUT_OF_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(SD_MODE_POLLING);
    bool dataSent = false;
    size_t polls = 0;
    tap_->editAnswer = [&](uint8_t index, uint32_t, sim::SdResponse& r) {
      if (index == 12) dataSent = true;
      if (index != 13 || !dataSent) return;
      // Past the script the card is in tran, so a poll too many shows in the commands.
      const uint32_t state = polls < c.states.size() ? c.states[polls] : 4;
      // The state is chosen with the old count and the comparison uses the new one, so for the
      // script {7, 7} the error bit comes with the second answer.
      const bool last = ++polls == c.states.size();
      // State 7 gives 7 << 9 = 0xE00, with READY_FOR_DATA 0xF00; state 4 gives 0x900.
      r = shortAnswer(13, state << 9 | 0x100 | (last ? c.errorBit : 0));
    };
    std::vector<uint32_t> buf(2 * 128, 0x3C3C3C3C);
    EXPECT_EQ(SD_WriteMultiBlocks(0, buf.data(), 512, 2), c.result);
    // The list must end with CMD12 and exactly one CMD13 per scripted state. One poll more would
    // push CMD12 out of the compared tail, one fewer would bring an earlier command in.
    Cmds tail(c.states.size(), Cmd{13, kRca << 16});
    tail.insert(tail.begin(), Cmd{12, 0});
    ASSERT_GE(commands().size(), tail.size());
    EXPECT_EQ(Cmds(commands().end() - tail.size(), commands().end()), tail);
  }
}

// The data arrives in full and only the stop command goes unanswered, yet the call has to fail. In
// the two modes that use the handler, TransferEnd of 1 shows that the data phase itself ended
// well.
TEST_F(SdDriverTest, FailedStopCommandIsReported) {
  for (uint32_t mode : {SD_MODE_POLLING, SD_MODE_INTERRUPT, SD_MODE_DMA}) {
    SCOPED_TRACE(mode);
    bringUp();
    insert(sim::SdKind::SdscV2);
    initCard(mode);
    card_->addFault({sim::SdFault::Kind::CommandTimeout, false, 12});
    std::vector<uint32_t> buf(2 * 128);
    EXPECT_EQ(SD_ReadMultiBlocks(0, buf.data(), 512, 2), SD_CMD_RSP_TIMEOUT);
    EXPECT_EQ(commands().back(), (Cmd{12, 0}));
    if (mode != SD_MODE_POLLING) {
      EXPECT_EQ(uint32_t(TransferEnd), 1u);
    }
  }
}

TEST_F(SdDriverTest, DmaStreamSetUp) {
  insert(sim::SdKind::SdscV2);
  initCard(SD_MODE_DMA);
  std::vector<uint32_t> buf(2 * 128);
  // The registers of stream 3 start at offset 0x58 in DMA2: 0x10 + 3 * 0x18.
  const uint32_t stream = DMA2_BASE + 0x10 + 0x18 * 3;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    const size_t from = accesses().size();
    record();
    ASSERT_EQ(write ? SD_WriteMultiBlocks(0, buf.data(), 512, 2) : SD_ReadBlock(0, buf.data(), 512),
              SD_OK);
    record(false);
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset in DMA2, value
    for (size_t i = from; i < accesses().size(); ++i)
      if (const auto& a = accesses()[i];
          a.write && a.addr >= DMA2_BASE && a.addr < DMA2_BASE + 0x100)
        writes.push_back({a.addr - DMA2_BASE, a.value});
    // The stop writes keep what the last transfer left, with EN clear.
    ASSERT_GE(writes.size(), 3u);
    // These two writes switch the stream off by writing its old configuration back without the
    // enable bit. Their other bits depend on the transfer before, so they are checked for EN and
    // then set to 0 for the comparison.
    for (size_t i : {size_t(1), size_t(2)}) {
      EXPECT_EQ(writes[i].second & 1, 0u);
      writes[i].second = 0;
    }
    // 0x40 selects memory to peripheral. 0x20 makes the peripheral the flow controller, so the
    // SDIO decides where the stream ends and the item count at offset 4 can stay 0.
    const uint32_t cr =
        0x08A35420 | (write ? 0x40 : 0);  // channel 4, bursts of 4, very high, words, MINC
    const uint32_t s = stream - DMA2_BASE;
    // The order matters as much as the values: flags are cleared and the stream stopped before its
    // registers change, and the enable bit comes in a write of its own after everything else is in
    // place. FIFO control 0x27 is the reset value 0x21 with direct mode off and the threshold at
    // full.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x08, 0x0F400000},  // clear the five flags
        {s + 0x00, 0},
        {s + 0x00, 0},  // stop
        {s + 0x00, 0},
        {s + 0x04, 0},
        {s + 0x08, 0},
        {s + 0x0C, 0},
        {s + 0x10, 0},
        {s + 0x14, 0x21},
        {0x08, 0x0F400000},       // reset values, flags cleared
        {s + 0x00, cr & ~0x20u},  // set-up
        {s + 0x14, 0x27},         // FIFO on, threshold full
        {s + 0x04, 0},
        {s + 0x08, SDIO_FIFO_ADDRESS},
        {s + 0x0C, board().busAddressOf(buf.data())},
        {s + 0x00, cr},      // the controller ends the stream
        {s + 0x00, cr | 1},  // start
    };
    EXPECT_EQ(writes, want);
  }
}

// The state is taken from the controller's data path and not asked of the card, so after a single
// write it reads as idle.
TEST_F(SdDriverTest, TransferStateIsTheControllerSide) {
  insert(sim::SdKind::SdscV2);
  initCard(SD_MODE_POLLING);
  std::vector<uint32_t> buf(128);
  ASSERT_EQ(SD_ReadBlock(0, buf.data(), 512), SD_OK);  // block length 512 for the write
  EXPECT_EQ(SD_GetTransferState(), SD_NO_TRANSFER);
  ASSERT_EQ(SD_WriteBlock(0, buf.data(), 512), SD_OK);
  letCardProgram();
  EXPECT_EQ(SD_GetTransferState(), SD_NO_TRANSFER);
  // A data path armed for a read is receiving, whatever the card does.
  SDIO_DataInitTypeDef armed = {SD_DATA_TIMEOUT_CYCLES,  512,
                                SDIO_DataBlockSize_512b, SDIO_TransferDir_ToSDIO,
                                SDIO_TransferMode_Block, SDIO_DPSM_Enable};
  // Arms the receiver without sending a command, so no data will come and the data path stays
  // active while the state is read.
  SDIO_DataConfig(&armed);
  EXPECT_EQ(SD_GetTransferState(), SD_TRANSFER_IN_PROGRESS);
}

}  // namespace
