// The console through the simulated port: host time per character, and the board time of the
// receive interrupt's whole reply.
#include <benchmark/benchmark.h>

#include "sim/board/stm32f407.h"
#include "app/firmware.h"
// The firmware's names, as its own sources see them.
#include "platform/host/host_names.h"
#include "stdio/printf.h"
#include "User/main.h"
#include "User/usart.h"
#include "stm32f4xx.h"

namespace {

struct ConsoleBoard {
  sim::Stm32f407Board board;
  ConsoleBoard() {
    board.makeCurrent();
    app::attachFirmware(board);
    SystemInit();
    NVIC_Configuration();
    USART_Configuration();
  }
  void runUntilQuiet() {
    while (!board.events().empty()) platform_wait_for_event();
  }
};

void BM_ConsoleCharacter(benchmark::State& state) {
  ConsoleBoard b;
  sim::Femtos start = b.board.now();
  uint64_t accesses = b.board.accesses();
  for (auto _ : state) {
    PrintChar('x');
    b.board.console.clearOutput();
  }
  double n = double(state.iterations());
  state.counters["board_us_per_char"] =
      double(b.board.now() - start) / double(sim::kFsPerMicro) / n;
  state.counters["accesses_per_char"] = double(b.board.accesses() - accesses) / n;
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ConsoleCharacter);

void BM_Reply(benchmark::State& state) {
  ConsoleBoard b;
  double boardMs = 0;
  for (auto _ : state) {
    sim::Femtos arrival = b.board.now() + sim::Terminal::kLineFrame;
    b.board.console.send("a", b.board.now());
    b.runUntilQuiet();  // ends with the reply's last stop bit
    boardMs += double(b.board.now() - arrival) / double(sim::kFsPerMilli);
    if (b.board.console.output().size() != 52) state.SkipWithError("reply of the wrong length");
    b.board.console.clearOutput();
  }
  state.counters["board_ms_per_reply"] = boardMs / double(state.iterations());
}
BENCHMARK(BM_Reply)->Unit(benchmark::kMicrosecond);

}  // namespace

#undef main  // this program's own, not the firmware's
BENCHMARK_MAIN();
