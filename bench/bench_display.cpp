// Host time of the test screen drawn through the simulated bus, and bus writes per second.
#include <benchmark/benchmark.h>

#include "lcd/lcd.h"
#include "sim/board/stm32f407.h"
#include "stm32f4xx.h"
// The firmware's main is firmware_main on the PC build; this program has a main of its own.
#define main firmware_main
#include "User/main.h"
#undef main

namespace {

// main's test screen; each pass starts in the text colour LCD_Init leaves, as main's does.
void drawTestScreen() {
  LCD_SetTextColor(0x0000);
  DrawTestScreen();
}

template <typename Draw>
void runDrawing(benchmark::State& state, Draw draw) {
  sim::Stm32f407Board board;
  board.makeCurrent();
  SystemInit();  // 168 MHz, as main sets it up
  LCD_Init();
  uint64_t writes = 0;
  sim::Femtos boardTime = 0;
  for (auto _ : state) {
    uint64_t n = board.accesses();
    sim::Femtos t = board.now();
    draw();
    writes += board.accesses() - n;
    boardTime += board.now() - t;
  }
  double it = double(state.iterations());
  state.counters["bus_writes"] = double(writes) / it;
  state.counters["bus_writes_per_s"] =
      benchmark::Counter(double(writes), benchmark::Counter::kIsRate);
  state.counters["board_ms"] = sim::toMillis(boardTime) / it;
}

void BM_TestScreen(benchmark::State& state) { runDrawing(state, drawTestScreen); }
BENCHMARK(BM_TestScreen)->Unit(benchmark::kMillisecond);

// The pixel stream alone: one word per pixel.
void BM_ClearScreen(benchmark::State& state) {
  runDrawing(state, [] { SSD1963_ClearScreen(0x001F); });
}
BENCHMARK(BM_ClearScreen)->Unit(benchmark::kMillisecond);

// Thirteen bus writes per pixel.
void BM_Text(benchmark::State& state) {
  runDrawing(state, [] { LCD_DisplayStringLine(116, "   Hallo Welt!"); });
}
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
