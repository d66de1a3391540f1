// What a saved state of the board costs on the host: the whole board's sections saved and
// loaded back (the panel's frame dominates the parts'), and of the card, the identity (the
// image hashed once, at the first save) and a state with many blocks written.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sim/board/stm32f407.h"
#include "sim/parts/sdcard.h"

namespace {

void BM_BoardSave(benchmark::State& st) {
  sim::Stm32f407Board board;
  size_t bytes = 0;
  for (auto _ : st) {
    std::vector<uint8_t> state = board.state().save();
    bytes = state.size();
    benchmark::DoNotOptimize(state.data());
  }
  st.counters["state_bytes"] = double(bytes);
}
BENCHMARK(BM_BoardSave)->Unit(benchmark::kMillisecond);

void BM_BoardLoadIntoItself(benchmark::State& st) {
  sim::Stm32f407Board board;
  const std::vector<uint8_t> state = board.state().save();
  for (auto _ : st) board.state().load(state);
}
BENCHMARK(BM_BoardLoadIntoItself)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 512);
  return v;
}

// The image hashed: bytes a second is the rate the first save of a run reads its card at.
void BM_CardIdentity(benchmark::State& st) {
  const std::vector<uint8_t> bytes = pattern(size_t(st.range(0)) << 20);
  for (auto _ : st) {
    st.PauseTiming();
    sim::SdImage image(bytes);
    st.ResumeTiming();
    benchmark::DoNotOptimize(image.identity().data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_CardIdentity)->Arg(64)->Unit(benchmark::kMillisecond);

// A card section with `range(0)` blocks written since the run began (the identity known).
void BM_CardSaveWithWrittenBlocks(benchmark::State& st) {
  auto image = std::make_shared<sim::SdImage>(pattern(size_t(64) << 20));
  std::vector<uint8_t> block(sim::SdImage::kBlock, 0xA5);
  for (int64_t b = 0; b < st.range(0); ++b) image->writeBlock(uint64_t(b) * 7, block.data());
  sim::SdCard card(image, {}, [] { return sim::Femtos(0); });
  image->identity();
  size_t bytes = 0;
  for (auto _ : st) {
    sim::StateArchive a = sim::StateArchive::saving(1);
    card.state(a);
    bytes = a.saved().size();
  }
  st.counters["state_bytes"] = double(bytes);
}
BENCHMARK(BM_CardSaveWithWrittenBlocks)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
