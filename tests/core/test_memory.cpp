// Host memory as DMA reaches it on the PC build: the bus addresses handed out for buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/core/memory.h"

namespace {

using sim::HostMemory;

// A buffer's bus address does not follow where the host put it: the same buffer at another
// place in its page (another build of the simulator) gets the same address, alignment kept.
TEST(HostMemory, ABuffersBusAddressKeepsOnlyItsAlignment) {
  alignas(4096) static uint8_t page[4096 + 64];
  struct Row {
    unsigned offset;  // of the buffer in its host page
    uint32_t low;     // what its bus address keeps of it
  };
  const Row rows[] = {{0, 0}, {4, 0}, {0x9D4, 0}, {0xFFC, 0}, {0x9D5, 1}, {0x9D6, 2}, {0x9D7, 3}};
  uint32_t first = 0;
  for (const Row& r : rows) {
    HostMemory memory;
    uint32_t bus = memory.busAddressOf(page + r.offset);
    if (!first) first = bus & ~3u;
    EXPECT_EQ(bus, first + r.low) << std::hex << r.offset;
    EXPECT_EQ(memory.span(bus, 16), page + r.offset) << std::hex << r.offset;
  }
}

// A second buffer above the first within its window shares the window, at their distance; one
// below it gets a window of its own.
TEST(HostMemory, LaterBuffersInTheSameWindow) {
  std::vector<uint8_t> block(1 << 16);
  HostMemory memory;
  uint32_t a = memory.busAddressOf(&block[0x100]);
  EXPECT_EQ(memory.busAddressOf(&block[0x1100]), a + 0x1000);
  uint32_t below = memory.busAddressOf(&block[0x40]);
  EXPECT_NE(below >> HostMemory::kWindowBits, a >> HostMemory::kWindowBits);
  EXPECT_EQ(memory.span(below, 4), &block[0x40]);
  EXPECT_EQ(memory.span(a + 0x1000, 4), &block[0x1100]);
}

}  // namespace
