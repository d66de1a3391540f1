// The core's interpreter on hand-assembled blocks: host nanoseconds per instruction run, with and
// without loads and stores to RAM (items: instructions).
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/core/memory.h"
#include "sim/cpu/interpreter.h"

namespace {

using sim::cpu::interp::Block;
using sim::cpu::interp::Bus;
using sim::cpu::interp::State;

constexpr uint32_t kCode = sim::kFlashArea.base, kRam = sim::kSramArea.base;

struct RamOnly : Bus {
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x1000);
  RamOnly() {
    areas[0] = {kRam, uint32_t(ram.size()), ram.data(), true};
    areaCount = 1;
  }
  uint32_t deviceLoad(uint32_t, unsigned) override { return 0; }
  void deviceStore(uint32_t, unsigned, uint32_t) override {}
};

void runBlock(benchmark::State& state, const std::vector<uint16_t>& code) {
  auto block = Block::decode(reinterpret_cast<const uint8_t*>(code.data()), kCode,
                             uint32_t(2 * code.size()));
  if (!block) return state.SkipWithError("not decoded");
  RamOnly bus;
  State s{};
  s.r[4] = kRam + 0x100;
  s.r[5] = 0xFFFFFFFF;
  for (auto _ : state) block->run(s, bus);
  benchmark::DoNotOptimize(s.r[0]);
  state.SetItemsProcessed(int64_t(state.iterations()) * block->instructions());
}

// adds r0, #1; eors r1, r0; lsls r2, r1, #3; ldr r3, [r4]; str r3, [r4, #4]; cmp r0, r5;
// add r6, r0; subs r7, r6, r1; orrs r1, r2; bne .-20
void BM_WithLoadsAndStores(benchmark::State& state) {
  runBlock(state, {0x3001, 0x4041, 0x00CA, 0x6823, 0x6063, 0x42A8, 0x4406, 0x1A77, 0x4311, 0xD1F4});
}
BENCHMARK(BM_WithLoadsAndStores);

// adds r0, #1; eors r1, r0; lsls r2, r1, #3; add r6, r0; subs r7, r6, r1; orrs r1, r2;
// and.w r3, r1, #0xFF; mov r8, r3; cmp r0, r5; bne .-20
void BM_AluOnly(benchmark::State& state) {
  runBlock(state, {0x3001, 0x4041, 0x00CA, 0x4406, 0x1A77, 0x4311, 0xF001, 0x03FF, 0x4698, 0x42A8,
                   0xD1F4});
}
BENCHMARK(BM_AluOnly);

}  // namespace

BENCHMARK_MAIN();
