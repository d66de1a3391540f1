// The SPI port model at register level: reset image, frame timing, flags, chip select.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "state_round_trip.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kBase = sim::soc::kSpi3.base;
constexpr uint32_t CR1 = kBase + 0x00, CR2 = kBase + 0x04, SR = kBase + 0x08, DR = kBase + 0x0C;
constexpr uint32_t CRCPR = kBase + 0x10, RXCRCR = kBase + 0x14, TXCRCR = kBase + 0x18;
constexpr uint32_t I2SCFGR = kBase + 0x1C, I2SPR = kBase + 0x20;
constexpr uint32_t kApb1Enr = 0x40023840, kGpioAOdr = 0x40020014, kGpioAModer = 0x40020000;
constexpr uint32_t kMaster = sim::Spi::MSTR | sim::Spi::SSI | sim::Spi::SSM;

// Records what it is sent; answers with a running count.
struct Recorder : sim::SpiDevice {
  std::vector<uint8_t> seen;
  bool selected = false;
  void select(bool s) override { selected = s; }
  uint8_t exchange(uint8_t mosi) override {
    seen.push_back(mosi);
    return uint8_t(0xA0 + seen.size());
  }
};

class SpiTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    SystemInit();  // PCLK1 42 MHz
    board().write(kApb1Enr, 4, 1u << 15);
    board().spi3.attach(&device);
    board().spi3.wire([] { return true; });
  }
  uint32_t rd(uint32_t a) { return board().read(a, 4); }
  void wr(uint32_t a, uint32_t v) { board().write(a, 4, v); }
  void chipSelect(bool level) {
    wr(kGpioAModer, (rd(kGpioAModer) & ~(3u << 30)) | (1u << 30));
    wr(kGpioAOdr, level ? 1u << 15 : 0);
  }
  uint8_t transfer(uint8_t b) {
    while (!(rd(SR) & sim::Spi::TXE)) {
    }
    wr(DR, b);
    while (!(rd(SR) & sim::Spi::RXNE)) {
    }
    return uint8_t(rd(DR));
  }
  Recorder device;
};

TEST_F(SpiTest, ResetImageAndAccessKinds) {
  struct Row {
    uint32_t addr, reset, afterOnes;
  };
  // afterOnes: the register after writing all ones (read-only bits stay, reserved bits read 0)
  const Row rows[] = {
      {CR2, 0, 0x00F7}, {SR, 0x0002, 0x0002}, {CRCPR, 0x0007, 0xFFFF}, {RXCRCR, 0, 0},
      {TXCRCR, 0, 0},   {I2SCFGR, 0, 0x0FBF}, {I2SPR, 0x0002, 0x03FF},
  };
  EXPECT_EQ(rd(CR1), 0u);
  for (const Row& r : rows) EXPECT_EQ(rd(r.addr), r.reset) << std::hex << r.addr;
  for (const Row& r : rows) {
    wr(r.addr, 0xFFFFFFFF);
    EXPECT_EQ(rd(r.addr), r.afterOnes) << std::hex << r.addr;
  }
  wr(CR1, 0xFFFF & ~sim::Spi::SPE);
  EXPECT_EQ(rd(CR1), 0xFFFFu & ~sim::Spi::SPE);

  // With its clock off the port reads 0 and ignores writes.
  wr(kApb1Enr, 0);
  wr(CRCPR, 0x1234);
  EXPECT_EQ(rd(CRCPR), 0u);
  EXPECT_EQ(rd(SR), 0u);
  wr(kApb1Enr, 1u << 15);
  EXPECT_EQ(rd(CRCPR), 0xFFFFu);

  // RCC's reset bit brings back the reset image.
  wr(0x40023820, 1u << 15);
  wr(0x40023820, 0);
  EXPECT_EQ(rd(CRCPR), 0x0007u);
  EXPECT_EQ(rd(CR1), 0u);
}

TEST_F(SpiTest, FrameTakesEightSerialClocks) {
  chipSelect(false);
  for (uint32_t br = 0; br < 8; ++br) {
    wr(CR1, kMaster | sim::Spi::SPE | (br << 3));
    wr(DR, 0x55);
    sim::Femtos start = board().now();
    board().waitForEvent();  // to the frame's end
    double micros = double(board().now() - start) / double(sim::kFsPerMicro);
    EXPECT_EQ(rd(SR) & (sim::Spi::RXNE | sim::Spi::BSY), sim::Spi::RXNE);
    (void)rd(DR);
    double expected = 8.0 * double(2u << br) / 42.0;     // PCLK1 / 2^(BR+1)
    EXPECT_NEAR(micros, expected, 0.07) << "BR " << br;  // within one APB access
  }
  EXPECT_EQ(board().spi3.sckHz(), 42'000'000u / 256);
}

TEST_F(SpiTest, FlagSequenceOfTwoFramesAndOverrun) {
  wr(CR1, kMaster | sim::Spi::SPE | (4u << 3));
  chipSelect(false);
  EXPECT_EQ(rd(SR), sim::Spi::TXE);
  wr(DR, 1);  // straight to the shift register
  EXPECT_EQ(rd(SR), sim::Spi::TXE | sim::Spi::BSY);
  wr(DR, 2);  // waits in the buffer
  EXPECT_EQ(rd(SR), sim::Spi::BSY);
  board().waitForEvent();  // first frame ends, second starts
  EXPECT_EQ(rd(SR), sim::Spi::RXNE | sim::Spi::TXE | sim::Spi::BSY);
  board().waitForEvent();  // second ends with the first unread: lost
  EXPECT_EQ(rd(SR), sim::Spi::RXNE | sim::Spi::TXE | sim::Spi::OVR);
  EXPECT_EQ(rd(DR), 0xA1u);                          // the first frame's answer survives
  EXPECT_EQ(rd(SR), sim::Spi::TXE | sim::Spi::OVR);  // data read, then status read clears OVR
  EXPECT_EQ(rd(SR), sim::Spi::TXE);
  EXPECT_EQ(device.seen, (std::vector<uint8_t>{1, 2}));
}

TEST_F(SpiTest, NothingMovesUnlessEnabledMaster) {
  chipSelect(false);
  wr(CR1, sim::Spi::MSTR | sim::Spi::SSI | sim::Spi::SSM);  // not enabled
  wr(DR, 7);
  EXPECT_EQ(rd(SR), 0u);  // waits in the buffer
  wr(CR1, kMaster | sim::Spi::SPE);
  EXPECT_EQ(rd(SR), sim::Spi::TXE | sim::Spi::BSY);
  board().waitForEvent();
  EXPECT_EQ(rd(DR), 0xA1u);

  // Software slave select low: mode fault, the port drops out of master mode.
  wr(CR1, sim::Spi::MSTR | sim::Spi::SSM | sim::Spi::SPE);
  EXPECT_EQ(rd(CR1), sim::Spi::SSM);
  EXPECT_EQ(rd(SR), sim::Spi::TXE | sim::Spi::MODF);
  wr(CR1, kMaster | sim::Spi::SPE);  // after the status read: clears MODF
  EXPECT_EQ(rd(SR), sim::Spi::TXE);
}

TEST_F(SpiTest, DeviceSeesBytesOnlyWhileSelected) {
  wr(CR1, kMaster | sim::Spi::SPE);
  chipSelect(true);
  EXPECT_FALSE(device.selected);
  EXPECT_EQ(transfer(0x11), 0xFF);  // MISO idles high
  chipSelect(false);
  EXPECT_TRUE(device.selected);
  EXPECT_EQ(transfer(0x22), 0xA1);
  EXPECT_EQ(transfer(0x33), 0xA2);
  chipSelect(true);
  EXPECT_EQ(transfer(0x44), 0xFF);
  chipSelect(false);
  board().spi3.wire([] { return false; });  // pins not routed to the port
  EXPECT_EQ(transfer(0x55), 0xFF);
  EXPECT_EQ(device.seen, (std::vector<uint8_t>{0x22, 0x33}));
}

TEST_F(SpiTest, SixteenBitAndLsbFirstFrames) {
  chipSelect(false);
  wr(CR1, kMaster | sim::Spi::SPE | sim::Spi::DFF);
  wr(DR, 0x1234);
  board().waitForEvent();
  EXPECT_EQ(rd(DR), 0xA1A2u);
  wr(CR1, kMaster | sim::Spi::SPE | sim::Spi::LSBFIRST);
  wr(DR, 0x01);
  board().waitForEvent();
  EXPECT_EQ(rd(DR), 0xC5u);  // the answer 0xA3, taken in least significant bit first
  EXPECT_EQ(device.seen, (std::vector<uint8_t>{0x12, 0x34, 0x80}));
}

// Answers what it is sent with some bits flipped: nothing of its own to save.
struct Mirror : sim::SpiDevice {
  void select(bool) override {}
  uint8_t exchange(uint8_t mosi) override { return uint8_t(mosi ^ 0x5A); }
};

// Saved with a frame on the wire and the next in the buffer, halfway through clearing an
// overrun (its data read made), or with a mode fault a status read has seen: frames, flags,
// the chip select and the line go on as in the run that was not interrupted.
TEST(SpiState, MidFrameAndMidClearingSequence) {
  static Mirror mirror;
  auto fit = [](sim::Stm32f407Board& b) {
    b.spi3.attach(&mirror);
    b.spi3.wire([] { return true; });
  };
  auto wr = [](sim::Stm32f407Board& b, uint32_t a, uint32_t v) { b.write(a, 4, v); };
  constexpr uint32_t kSlow = 7u << sim::Spi::BR_SHIFT;  // PCLK1 / 256: 128 us a frame
  auto start = [&](sim::Stm32f407Board& b) {
    fit(b);
    wr(b, kApb1Enr, 1u << 15);
    wr(b, kGpioAModer, (b.read(kGpioAModer, 4) & ~(3u << 30)) | (1u << 30));
    wr(b, kGpioAOdr, 0);  // PA15 low: the device is selected
    wr(b, CR2, sim::Spi::RXNEIE | sim::Spi::ERRIE);
    wr(b, CR1, kMaster | kSlow | sim::Spi::SPE);
    wr(b, DR, 0x11);
    wr(b, DR, 0x22);
    for (int frame = 0; frame < 2; ++frame) {
      b.advanceCycles(2500);
      b.read(CR2, 4);
    }  // both frames have ended: the second was lost
  };
  const std::pair<const char*, roundtrip::Step> befores[] = {
      {"overrun's data read made, a frame on the wire",
       [&](sim::Stm32f407Board& b) {
         start(b);
         b.read(DR, 4);
         wr(b, DR, 0x33);
         wr(b, DR, 0x44);
         b.advanceCycles(1000);
         b.read(CR2, 4);
       }},
      {"mode fault seen, a frame on the wire",
       [&](sim::Stm32f407Board& b) {
         start(b);
         b.read(DR, 4);
         wr(b, DR, 0x33);
         wr(b, CR1, sim::Spi::MSTR | sim::Spi::SSM | kSlow | sim::Spi::SPE);  // SSI low
         b.read(SR, 4);
       }},
  };
  constexpr uint32_t kIspr1 = 0xE000E204, kIcpr1 = 0xE000E284, kSpi3Bit = 1u << (51 - 32);
  constexpr uint32_t kApb1Rstr = 0x40023820;
  auto rest = [&](sim::Stm32f407Board& b) {
    // The NVIC hears only the line's changes: cleared, a line held high pends nothing more.
    wr(b, kIcpr1, kSpi3Bit);
    b.read(SR, 4);
    b.read(kIspr1, 4);
    for (int i = 0; i < 4; ++i) b.read(SR, 4);  // polls go to the frames' ends
    b.read(DR, 4);
    wr(b, CR1, kMaster | kSlow | sim::Spi::SPE);
    b.read(SR, 4);
    wr(b, DR, 0x55);
    while (b.read(SR, 4) & sim::Spi::BSY) {
    }
    b.read(DR, 4);
    wr(b, kGpioAOdr, 1u << 15);  // deselected: the frame reads all ones
    wr(b, DR, 0x66);
    while (b.read(SR, 4) & sim::Spi::BSY) {
    }
    b.read(DR, 4);
    b.read(kIspr1, 4);
    return std::string();
  };
  // Each way on starts with another access.
  const std::pair<const char*, roundtrip::Run> ways[] = {
      {"status read first", [&](sim::Stm32f407Board& b) { return b.read(SR, 4), rest(b); }},
      {"control write first",
       [&](sim::Stm32f407Board& b) {
         return wr(b, CR1, kMaster | kSlow | sim::Spi::SPE), rest(b);
       }},
      {"pending cleared first",
       [&](sim::Stm32f407Board& b) {
         wr(b, kIcpr1, kSpi3Bit);
         wr(b, CR2, sim::Spi::RXNEIE | sim::Spi::ERRIE);  // the line stays high
         b.read(kIspr1, 4);
         return rest(b);
       }},
      {"reset first",
       [&](sim::Stm32f407Board& b) {
         wr(b, kApb1Rstr, 1u << 15);  // the frame on the wire stops
         wr(b, kApb1Rstr, 0);
         wr(b, CR2, sim::Spi::RXNEIE | sim::Spi::ERRIE);
         return wr(b, CR1, kMaster | kSlow | sim::Spi::SPE), rest(b);
       }},
  };
  for (const auto& [name, before] : befores)
    for (const auto& [way, after] : ways) {
      SCOPED_TRACE(std::string(name) + "; " + way);
      roundtrip::check({before, after, {}, fit});
    }
}

// A state file is outside input: each byte of the port's section, saved with a frame on the
// wire whose edges the listened lines still wait for, damaged in turn (0 and 0xFF), loaded
// and run on past the frame's end, is refused or harmless.
TEST(SpiState, DamagedStateIsRefusedOrHarmless) {
  static Mirror mirror;
  roundtrip::TracedBoard traced({});
  sim::Stm32f407Board& b = *traced.board;
  b.spi3.attach(&mirror);
  b.spi3.wire([] { return true; });
  b.write(kApb1Enr, 4, 1u << 15);
  b.write(CR1, 4, kMaster | (7u << sim::Spi::BR_SHIFT) | sim::Spi::SPE);
  b.write(DR, 4, 0x11);
  const std::vector<uint8_t> board = b.state().save();
  sim::StateArchive out = sim::StateArchive::saving(1);
  b.spi3.state(out);
  const std::vector<uint8_t> good = out.saved();
  size_t refused = 0;
  for (size_t at = 0; at < good.size(); ++at)
    for (uint8_t damage : {0x00, 0xFF}) {
      b.state().load(board);
      std::vector<uint8_t> bad = good;
      bad[at] = damage;
      sim::StateArchive in = sim::StateArchive::loading(bad.data(), bad.size(), 1);
      try {
        b.spi3.state(in);
        in.finish();
        b.advanceCycles(50000);
        b.read(SR, 4);
      } catch (const sim::StateError&) {
        ++refused;
      } catch (const std::exception&) {
      }
    }
  EXPECT_GT(refused, 0u);
}

}  // namespace
