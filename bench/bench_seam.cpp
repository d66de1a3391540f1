// Simulated register accesses per second through the seam and a real device model.
#include <benchmark/benchmark.h>

#include "sim/devices/stm32f407.h"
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

static void BM_WaitHint(benchmark::State& state) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  for (auto _ : state) platform_wait_hint(7);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_WaitHint);

BENCHMARK_MAIN();
