// The board's state as sections: host time to save and to load it, and its size, on a board
// whose clocks are set up (what the history of states for reverse debugging pays per state).
#include <benchmark/benchmark.h>

#include "app/firmware.h"
#include "sim/board/stm32f407.h"
#include "stm32f4xx.h"

namespace {

struct StateBoard {
  sim::Stm32f407Board board;
  StateBoard() {
    board.makeCurrent();
    app::attachFirmware(board);
    SystemInit();
  }
};

void BM_SaveState(benchmark::State& state) {
  StateBoard b;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> saved = b.board.state().save();
    bytes = saved.size();
    benchmark::DoNotOptimize(saved.data());
  }
  state.counters["bytes"] = double(bytes);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_SaveState);

void BM_LoadState(benchmark::State& state) {
  StateBoard b;
  std::vector<uint8_t> saved = b.board.state().save();
  for (auto _ : state) b.board.state().load(saved);
  state.counters["bytes"] = double(saved.size());
  state.SetBytesProcessed(int64_t(state.iterations() * saved.size()));
}
BENCHMARK(BM_LoadState);

}  // namespace

BENCHMARK_MAIN();
