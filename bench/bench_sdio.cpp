// The SDIO controller and DMA2 moving card data: a multi-block DMA read as the driver makes it,
// at 16 MHz on one line. Board throughput against the bus limit (2 MB/s) and host MB/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "app/firmware.h"
#include "sim/wires/sd_crc.h"
#include "sim/board/stm32f407.h"
#include "stm32f4xx.h"

namespace {

using sim::Sdio;

// Sends the same block for ever, its CRC computed once, and answers every command with R1.
class StreamingCard : public sim::SdBus {
 public:
  // Only the first CRC slot matters, as one data line is in use; the byte pattern wraps at 256, so
  // block_[20] is 260 - 256 = 4.
  StreamingCard() : block_(512) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = uint8_t(i * 13);
    sim::crc16Lines(block_.data(), block_.size(), 1, crc_);
  }
  void power(bool) override {}
  sim::SdResponse command(uint8_t index, uint32_t) override {
    sim::SdResponse r;
    r.present = true;
    r.length = 6;
    r.bytes[0] = index;
    // Status bits 8 and 11: ready for data, and current state 4 (transfer), which a card reports
    // when it can take a read.
    r.bytes[3] = 0x09;
    r.bytes[5] = uint8_t(sim::crc7(r.bytes, 5) << 1 | 1);
    return r;
  }
  // Copies no more than `capacity` bytes but returns the full block length, 512.
  unsigned sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) override {
    std::memcpy(data, block_.data(), std::min<size_t>(capacity, block_.size()));
    std::copy(crc_, crc_ + 4, crc);
    return unsigned(block_.size());
  }
  sim::SdWriteAnswer receiveBlock(const uint8_t*, unsigned, const uint16_t*) override { return {}; }
  unsigned dataLines() const override { return 1; }
  bool busy() const override { return false; }

 private:
  std::vector<uint8_t> block_;
  uint16_t crc_[4] = {};
};

void BM_DmaMultiBlockRead(benchmark::State& state) {
  const uint32_t blocks = uint32_t(state.range(0));
  sim::Stm32f407Board board;
  board.makeCurrent();
  app::attachFirmware(board);
  SystemInit();
  StreamingCard card;
  board.attachCard(&card);
  auto wr = [&](uint32_t addr, uint32_t v) { board.write(addr, 4, v); };
  auto rd = [&](uint32_t addr) { return board.read(addr, 4); };
  // Read-modify-write keeps the clocks SystemInit enabled; the SDIO and DMA2 clocks come on before
  // their registers are used.
  wr(0x40023844, rd(0x40023844) | sim::soc::kSdio.rcc.mask);
  wr(0x40023830, rd(0x40023830) | (1u << 22));
  wr(sim::soc::kSdio.base + Sdio::POWER, 3);
  // The divider is the field plus 2: 48 MHz / (1 + 2) = 16 MHz.
  wr(sim::soc::kSdio.base + Sdio::CLKCR, Sdio::CLKEN | 1);  // 16 MHz, 1 line
  std::vector<uint32_t> buffer(blocks * 128);
  const uint32_t s3 = 0x40026400 + 0x10 + 0x18 * 3;
  sim::Femtos boardTime = 0;
  for (auto _ : state) {
    sim::Femtos start = board.now();
    wr(sim::soc::kSdio.base + Sdio::DTIMER, 0xFFFFFFFF);
    wr(sim::soc::kSdio.base + Sdio::DLEN, blocks * 512);
    // The 9 is the block size as a power of two, 2^9 = 512. Length and timeout are written first
    // because DTEN starts the data path with them.
    wr(sim::soc::kSdio.base + Sdio::DCTRL, Sdio::DTEN | Sdio::DTDIR | 9u << 4 | Sdio::DMAEN);
    wr(sim::soc::kSdio.base + Sdio::ARG, 0);
    wr(sim::soc::kSdio.base + Sdio::CMD, Sdio::CPSMEN | 1u << 6 | 18);
    // Clears stream 3's flags; a transfer-complete bit left from the previous pass would end the
    // wait below at once.
    wr(0x40026408, 0x0F400000);
    wr(s3 + 0x08, sim::soc::kSdio.base + Sdio::FIFO);
    wr(s3 + 0x0C, board.busAddressOf(buffer.data()));
    wr(s3 + 0x14, 0x07);
    // Channel 4, word-wide bursts of four into ascending memory. Bit 5 makes the SDIO the flow
    // controller, so no item count is set.
    uint32_t cr =
        4u << 25 | 1u << 23 | 1u << 21 | 3u << 16 | 2u << 13 | 2u << 11 | 1u << 10 | 1u << 5;
    wr(s3, cr);
    // Enabled by a separate write, since the stream's configuration is locked while it is on.
    wr(s3, cr | 1);
    while (!(rd(0x40026400) & (1u << 27))) {
    }
    while (!(rd(sim::soc::kSdio.base + Sdio::STA) & Sdio::DATAEND)) {
    }
    boardTime += board.now() - start;
    // Drops DATAEND and the other latched flags, so the next pass waits for its own.
    wr(sim::soc::kSdio.base + Sdio::ICR, 0x7FF);
    wr(sim::soc::kSdio.base + Sdio::DCTRL, 0);
  }
  double bytes = double(state.iterations()) * blocks * 512;
  state.SetBytesProcessed(int64_t(bytes));
  double boardSeconds = double(boardTime) / double(sim::kFsPerSecond);
  state.counters["board_MBps"] = bytes / boardSeconds / 1e6;
  // 8 blocks are 4096 bytes, 2.048 ms at 2 MB/s; a pass taking exactly that gives 1.0.
  state.counters["of_bus_limit"] = bytes / boardSeconds / 2e6;
}
BENCHMARK(BM_DmaMultiBlockRead)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
