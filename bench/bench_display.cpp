// Host time of the test screen drawn through the simulated bus, and bus writes per second.
#include <benchmark/benchmark.h>

#include "lcd/lcd.h"
#include "sim/devices/stm32f407.h"
#include "stm32f4xx.h"

namespace {

// main's test screen, after LCD_Init and before its pause.
void drawTestScreen() {
  LCD_SetTextColor(0x0000);
  SSD1963_ClearScreen(0x001F);
  SSD1963_FillArea(20, 780, 30, 450, 0xFFE0);
  LCD_DrawLine(40, 60, 720, 0);
  LCD_DrawLine(40, 61, 715, 0);
  LCD_DrawRect(180, 200, 160, 220, 0x0000);
  GLCD_DrawLine(50, 70, 360, 400, 0xF800);
  LCD_DrawCircle(200, 200, 100);
  LCD_DisplayChar(250, 180, 0x40);
  LCD_DisplayStringLine(116, "   Hallo Welt!");
  LCD_SetTextColor(0xF800);
  LCD_DisplayStringLine(240, "*** Lantern ");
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
  state.counters["bus_writes_per_s"] = benchmark::Counter(double(writes), benchmark::Counter::kIsRate);
  state.counters["board_ms"] = sim::toMillis(boardTime) / it;
}

void BM_TestScreen(benchmark::State& state) { runDrawing(state, drawTestScreen); }
BENCHMARK(BM_TestScreen)->Unit(benchmark::kMillisecond);

// The pixel stream alone: one word per pixel.
void BM_ClearScreen(benchmark::State& state) { runDrawing(state, [] { SSD1963_ClearScreen(0x001F); }); }
BENCHMARK(BM_ClearScreen)->Unit(benchmark::kMillisecond);

// Thirteen bus writes per pixel.
void BM_Text(benchmark::State& state) {
  runDrawing(state, [] { LCD_DisplayStringLine(116, "   Hallo Welt!"); });
}
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
