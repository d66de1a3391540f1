// The card path end to end: the firmware's driver moving 1 MiB through the simulated
// controller and DMA to a simulated card, per transfer mode and bus width. Reports board time
// against the bus limit (16 MHz card clock: 2 MB/s on one data line, 8 MB/s on four) and the
// card data the simulator moves per second of host time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "app/firmware.h"
#include "sim/parts/sdcard.h"
#include "sim/board/stm32f407.h"
// The firmware's names, as its own sources see them.
#include "platform/host/host_names.h"
#include "User/main.h"
#include "User/sdcard.h"
#include "stm32f4xx.h"

namespace {

constexpr uint32_t kBytes = 1 << 20;
constexpr uint32_t kBlocks = kBytes / 512;

struct CardBoard {
  sim::Stm32f407Board board;
  std::unique_ptr<sim::SdCard> card;
  explicit CardBoard(uint32_t width, uint32_t mode) {
    board.makeCurrent();
    app::attachFirmware(board);
    auto image = std::make_shared<sim::SdImage>(std::vector<uint8_t>(64u << 20, 0x5A));
    card = std::make_unique<sim::SdCard>(image, sim::SdConfig{}, [this] { return board.now(); });
    board.sdio.attach(card.get());
    SystemInit();
    NVIC_Configuration();
    SD_CardInfo info;
    bool ok = SD_Init() == SD_OK && SD_GetCardInfo(&info) == SD_OK &&
              SD_SelectDeselect(uint32_t(info.RCA) << 16) == SD_OK &&
              SD_EnableWideBusOperation(width) == SD_OK && SD_SetDeviceMode(mode) == SD_OK;
    if (!ok) throw std::runtime_error("card did not come up");
  }
};

void transfer(benchmark::State& state, bool write) {
  uint32_t width = state.range(0) == 4 ? SD_BUS_4BIT : SD_BUS_1BIT;
  uint32_t mode = uint32_t(state.range(1));
  CardBoard b(width, mode);
  static std::vector<uint32_t> buffer(kBytes / 4, 0xA5A5A5A5);
  double boardSeconds = 0;
  for (auto _ : state) {
    sim::Femtos start = b.board.now();
    SD_Error e = write ? SD_WriteMultiBlocks(0, buffer.data(), 512, kBlocks)
                       : SD_ReadMultiBlocks(0, buffer.data(), 512, kBlocks);
    if (e != SD_OK) {
      state.SkipWithError("transfer failed");
      break;
    }
    boardSeconds += double(b.board.now() - start) / double(sim::kFsPerSecond);
  }
  double n = double(state.iterations());
  double limit = (width == SD_BUS_4BIT ? 8e6 : 2e6);
  state.counters["board_ms"] = boardSeconds / n * 1e3;
  state.counters["of_bus_limit_%"] = 100.0 * (kBytes / (boardSeconds / n)) / limit;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_Read1MiB(benchmark::State& state) { transfer(state, false); }
void BM_Write1MiB(benchmark::State& state) { transfer(state, true); }

// Arguments: data lines, transfer mode (0 DMA, 1 interrupt, 2 polling).
#define MODES \
  ArgsProduct({{1, 4}, {0, 1, 2}})->ArgNames({"lines", "mode"})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Read1MiB)->MODES;
BENCHMARK(BM_Write1MiB)->MODES;

}  // namespace

#undef main  // this program's own, not the firmware's
BENCHMARK_MAIN();
