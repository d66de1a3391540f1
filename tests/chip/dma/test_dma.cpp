// The DMA controller model at register level: register image per stream, flag clearing,
// memory-to-memory runs and transfer errors. Requests from the SDIO are in test_sdio.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "sim/chip/dma.h"

namespace {

using sim::Dma;

class DmaTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board().write(0x40023830, 4, board().read(0x40023830, 4) | (1u << 22));  // DMA2EN
  }
  static constexpr uint32_t kBase = 0x40026400;
  uint32_t rd(uint32_t off) { return board().read(kBase + off, 4); }
  void wr(uint32_t off, uint32_t v) { board().write(kBase + off, 4, v); }
  uint32_t s(unsigned n, uint32_t reg) { return Dma::streamOffset(n) + reg; }
  // Stream n copies `words` 32-bit words from `from` to `to`.
  void copy(unsigned n, const void* from, void* to, uint32_t words, uint32_t extra = 0) {
    wr(s(n, Dma::SxPAR), board().busAddressOf(from));
    wr(s(n, Dma::SxM0AR), board().busAddressOf(to));
    wr(s(n, Dma::SxNDTR), words);
    uint32_t cr = 2u << Dma::DIR_SHIFT | Dma::PINC | Dma::MINC | 2u << Dma::PSIZE_SHIFT |
                  2u << Dma::MSIZE_SHIFT | extra;
    wr(s(n, Dma::SxCR), cr);
    wr(s(n, Dma::SxCR), cr | Dma::EN);
  }
};

TEST_F(DmaTest, RegisterImagePerStream) {
  for (uint32_t off : {Dma::LISR, Dma::HISR, Dma::LIFCR, Dma::HIFCR}) EXPECT_EQ(rd(off), 0u);
  struct Row {
    uint32_t reg, reset, afterAllOnes;
  };
  // SxCR without EN: every field but the reserved bit 20 and bits 28..31.
  const Row rows[] = {
      {Dma::SxCR, 0, 0x0FEFFFFE},   {Dma::SxNDTR, 0, 0xFFFF},     {Dma::SxPAR, 0, 0xFFFFFFFF},
      {Dma::SxM0AR, 0, 0xFFFFFFFF}, {Dma::SxM1AR, 0, 0xFFFFFFFF}, {Dma::SxFCR, 0x21, 0xA7},
  };
  for (unsigned n = 0; n < 8; ++n) {
    for (const Row& r : rows)
      EXPECT_EQ(rd(s(n, r.reg)), r.reset) << "stream " << n << " reg " << r.reg;
    for (const Row& r : rows) {
      wr(s(n, r.reg), r.reg == Dma::SxCR ? 0xFFFFFFFE : 0xFFFFFFFF);
      EXPECT_EQ(rd(s(n, r.reg)), r.afterAllOnes) << "stream " << n << " reg " << r.reg;
    }
  }
  for (uint32_t off : {Dma::LISR, Dma::HISR, Dma::LIFCR, Dma::HIFCR}) EXPECT_EQ(rd(off), 0u);
  // A peripheral reset through RCC brings the image back.
  board().write(0x40023810, 4, 1u << 22);
  board().write(0x40023810, 4, 0);
  for (unsigned n = 0; n < 8; ++n)
    for (const Row& r : rows)
      EXPECT_EQ(rd(s(n, r.reg)), r.reset) << "stream " << n << " reg " << r.reg;
}

TEST_F(DmaTest, MemoryToMemoryAndTheClearRegisters) {
  std::vector<uint32_t> src(64), dst3(64), dst5(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint32_t(i * 0x9E3779B9u);
  copy(3, src.data(), dst3.data(), 64);
  copy(5, src.data(), dst5.data(), 32);
  EXPECT_EQ(dst3, src);
  EXPECT_EQ(std::vector<uint32_t>(dst5.begin(), dst5.begin() + 32),
            std::vector<uint32_t>(src.begin(), src.begin() + 32));
  EXPECT_EQ(dst5[32], 0u);
  EXPECT_EQ(rd(Dma::LISR), (Dma::TCIF) << 22);  // stream 3: TCIF3 is bit 27
  EXPECT_EQ(rd(Dma::HISR), (Dma::TCIF) << 6);   // stream 5: TCIF5 is bit 11
  EXPECT_EQ(rd(s(3, Dma::SxCR)) & Dma::EN, 0u);
  EXPECT_EQ(rd(s(3, Dma::SxNDTR)), 0u);
  wr(Dma::LIFCR, 0xFFFFFFFF);
  EXPECT_EQ(rd(Dma::LISR), 0u);
  EXPECT_EQ(rd(Dma::HISR), Dma::TCIF << 6);  // the other half untouched
  wr(Dma::HIFCR, Dma::HTIF << 6);            // not the flag that is set
  EXPECT_EQ(rd(Dma::HISR), Dma::TCIF << 6);
  wr(Dma::HIFCR, Dma::TCIF << 6);
  EXPECT_EQ(rd(Dma::HISR), 0u);
}

TEST_F(DmaTest, AddressOutsideMemoryIsATransferError) {
  std::vector<uint32_t> dst(16, 7);
  wr(s(0, Dma::SxPAR), 0x10000000);  // nothing there
  wr(s(0, Dma::SxM0AR), board().busAddressOf(dst.data()));
  wr(s(0, Dma::SxNDTR), 16);
  uint32_t cr = 2u << Dma::DIR_SHIFT | Dma::MINC | Dma::PINC | Dma::TEIE;
  wr(s(0, Dma::SxCR), cr | Dma::EN);
  EXPECT_EQ(rd(Dma::LISR), Dma::TEIF);
  EXPECT_EQ(rd(s(0, Dma::SxCR)) & Dma::EN, 0u);
  EXPECT_EQ(dst, std::vector<uint32_t>(16, 7));
  EXPECT_TRUE(board().scs().pending(56));  // DMA2 stream 0, TEIE set
}

TEST_F(DmaTest, ConfigurationIsLockedWhileEnabledAndStopClearsEn) {
  // Peripheral to memory, flow controlled by the peripheral: nothing arrives, it just waits.
  wr(s(3, Dma::SxNDTR), 5);
  uint32_t cr = 4u << Dma::CHSEL_SHIFT | Dma::PFCTRL | Dma::MINC | Dma::TCIE;
  wr(s(3, Dma::SxCR), cr | Dma::EN);
  EXPECT_EQ(rd(s(3, Dma::SxNDTR)), 0xFFFFu);  // forced with the peripheral as flow controller
  wr(s(3, Dma::SxNDTR), 9);
  wr(s(3, Dma::SxCR), Dma::EN);  // the fields stay, interrupt enables may change
  EXPECT_EQ(rd(s(3, Dma::SxNDTR)), 0xFFFFu);
  EXPECT_EQ(rd(s(3, Dma::SxCR)), (cr & ~Dma::TCIE) | Dma::EN);
  wr(s(3, Dma::SxCR), cr);  // stopped by software: flushed, complete
  EXPECT_EQ(rd(s(3, Dma::SxCR)), cr);
  EXPECT_EQ(rd(Dma::LISR), Dma::TCIF << 22);
  EXPECT_TRUE(board().scs().pending(59));
}

}  // namespace
