// Host memory as DMA reaches it on the PC build: the bus addresses handed out for buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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

namespace {

// The chip's memories and flash sectors, every row, as the reference manual gives them; and
// the linker script and the size check of the image build count the same flash and SRAM.
TEST(MemoryAreas, TheChipsMemoriesAndFlashSectors) {
  std::string all;
  char line[120];
  for (const sim::MemoryArea* a : sim::kMemoryAreas) {
    std::snprintf(line, sizeof line, "%s 0x%08X+%uK%s%s%s%s\n", a->name, a->base, a->size / 1024,
                  a->dma ? " dma" : "", a->fetch ? " fetch" : "", a->store ? " store" : "",
                  a->loadable ? " load" : "");
    all += line;
  }
  for (const sim::FlashSector& s : sim::kFlashSectors) {
    std::snprintf(line, sizeof line, "sector 0x%08X+%uK\n", s.base, s.size / 1024);
    all += line;
  }
  EXPECT_EQ(all,
            "flash 0x08000000+1024K dma fetch load\n"
            "CCM 0x10000000+64K store load\n"
            "SRAM 0x20000000+128K dma fetch store load\n"
            "sector 0x08000000+16K\n"
            "sector 0x08004000+16K\n"
            "sector 0x08008000+16K\n"
            "sector 0x0800C000+16K\n"
            "sector 0x08010000+64K\n"
            "sector 0x08020000+128K\n"
            "sector 0x08040000+128K\n"
            "sector 0x08060000+128K\n"
            "sector 0x08080000+128K\n"
            "sector 0x080A0000+128K\n"
            "sector 0x080C0000+128K\n"
            "sector 0x080E0000+128K\n");
  std::ifstream script(SOURCE_DIR "/platform/target/stm32f407.ld");
  std::stringstream text;
  text << script.rdbuf();
  std::snprintf(line, sizeof line, "FLASH (rx)  : ORIGIN = 0x%08X, LENGTH = %uK",
                sim::kFlashArea.base, sim::kFlashArea.size / 1024);
  EXPECT_NE(text.str().find(line), std::string::npos) << line;
  std::snprintf(line, sizeof line, "RAM   (rwx) : ORIGIN = 0x%08X, LENGTH = %uK",
                sim::kSramArea.base, sim::kSramArea.size / 1024);
  EXPECT_NE(text.str().find(line), std::string::npos) << line;
  EXPECT_EQ(CHIP_FLASH_BYTES, sim::kFlashArea.size);
  EXPECT_EQ(CHIP_RAM_BYTES, sim::kSramArea.size);
}

}  // namespace
