// Simulated register accesses per second through the seam and a real device model.
#include <benchmark/benchmark.h>

#include "sim/board/stm32f407.h"
#include "stm32f4xx.h"

static void BM_GpioOdrWrite(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  uint32_t v = 0;
  for (auto _ : state) GPIOD->ODR = ++v;
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GpioOdrWrite);

static void BM_RccCrRead(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  uint32_t sum = 0;
  for (auto _ : state) sum += RCC->CR;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RccCrRead);

static void BM_ReadModifyWrite(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  for (auto _ : state) RCC->AHB1ENR |= 0x8;  // two accesses
  state.SetItemsProcessed(2 * int64_t(state.iterations()));
}
BENCHMARK(BM_ReadModifyWrite);

// A board event every millisecond of board time (as often as a pacer or a console bit would
// come), so the hint's budget runs out and is granted again as in a run.
static void everyMilli(sim::Board& board) {
  board.events().schedule(board.now() + sim::kFsPerMilli, [&board] { everyMilli(board); });
}

// The hint per pass: counted off inline, the board called when its budget is used up.
static void BM_WaitHint(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setCpuHz(168'000'000);
  everyMilli(board);
  for (auto _ : state) platform_wait_hint(7);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_WaitHint);

// The same pass through the board's out-of-line call each time, for comparison.
static void BM_WaitHintCalled(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setCpuHz(168'000'000);
  everyMilli(board);
  for (auto _ : state) sim_wait_hint(7);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_WaitHintCalled);

// The firmware's delay loop as it stands: a volatile count and the hint, per pass.
static void BM_DelayPass(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  board.setCpuHz(168'000'000);
  everyMilli(board);
  for (auto _ : state) {
    volatile uint32_t count = 100000;
    while (count != 0) {
      count = count - 1;
      platform_wait_hint(7);
    }
  }
  state.SetItemsProcessed(100000 * int64_t(state.iterations()));
}
BENCHMARK(BM_DelayPass);

BENCHMARK_MAIN();
