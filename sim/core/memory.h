#pragma once
#include <cstdint>
#include <vector>

namespace sim {

// The chip's memories where the core's address map has them: the one table the image loader,
// the emulated core and the memory port read. DMA reaches flash and SRAM; the core-coupled RAM
// sits on the core's data bus alone, so neither DMA nor an instruction fetch reaches it.
struct MemoryArea {
  const char* name;
  uint32_t base;
  uint32_t size;
  bool dma;       // a DMA stream reaches it
  bool fetch;     // the core fetches instructions from it
  bool store;     // the core's stores reach it (flash is written through its interface only)
  bool loadable;  // an image may put bytes there

  bool holds(uint32_t addr, uint64_t length = 1) const {
    return addr >= base && addr - base + length <= size;
  }
};
inline constexpr MemoryArea kFlashArea{"flash", 0x08000000, 1024 * 1024, true, true, false, true};
inline constexpr MemoryArea kCcmArea{"CCM", 0x10000000, 64 * 1024, false, false, true, true};
inline constexpr MemoryArea kSramArea{"SRAM", 0x20000000, 128 * 1024, true, true, true, true};
inline constexpr const MemoryArea* kMemoryAreas[] = {&kFlashArea, &kCcmArea, &kSramArea};
// The address map's code region boots from flash (boot pins low): flash also answers at 0.
inline constexpr uint32_t kBootAlias = 0;

// The flash's sectors, its erase blocks: four of 16 KiB, one of 64 KiB, seven of 128 KiB.
struct FlashSector {
  uint32_t base, size;
};
inline constexpr FlashSector kFlashSectors[] = {
    {0x08000000, 16 * 1024},  {0x08004000, 16 * 1024},  {0x08008000, 16 * 1024},
    {0x0800C000, 16 * 1024},  {0x08010000, 64 * 1024},  {0x08020000, 128 * 1024},
    {0x08040000, 128 * 1024}, {0x08060000, 128 * 1024}, {0x08080000, 128 * 1024},
    {0x080A0000, 128 * 1024}, {0x080C0000, 128 * 1024}, {0x080E0000, 128 * 1024},
};
constexpr bool sectorsTileFlash() {
  uint32_t at = kFlashArea.base;
  for (const FlashSector& s : kFlashSectors) {
    if (s.base != at) return false;
    at += s.size;
  }
  return at == kFlashArea.base + kFlashArea.size;
}
static_assert(sectorsTileFlash(), "the sectors cover the flash, in order, without a gap");

// The area that wholly holds [addr, addr + length), or nullptr.
constexpr const MemoryArea* areaHolding(uint32_t addr, uint64_t length = 1) {
  for (const MemoryArea* a : kMemoryAreas)
    if (a->holds(addr, length)) return a;
  return nullptr;
}

// Memory as a bus master other than the CPU (a DMA stream) reaches it: 32-bit bus addresses.
// The PC build's firmware lives in host memory, so there the port translates (HostMemory); the
// emulated core brings a port onto its own RAM (Board::useMemory).
// Who asks a memory port for a span, as a debugger's watchpoint names it ("DMA2 stream 3"),
// and whether it writes there.
struct MemoryMaster {
  const char* name = nullptr;
  int stream = -1;
  bool write = true;
};

class MemoryPort {
 public:
  using Master = MemoryMaster;
  virtual ~MemoryPort() = default;
  // Host bytes behind [addr, addr + length), or nullptr when nothing is there (the master
  // then reports a transfer error, as the bus matrix would).
  virtual uint8_t* span(uint32_t addr, uint32_t length, const Master& by = {}) = 0;
};

// Host memory seen through windows of 16 MiB from the SRAM's base upwards: a buffer handed to the
// hardware gets the window that holds it, or a new one starting at its own word (so its bus
// address keeps its alignment but not where the host's linker put it: a change of the
// simulator's code size leaves the bus trace as it was). Stable for a run; a pointer never seen
// before evicts the least recently used window when all are taken.
class HostMemory : public MemoryPort {
 public:
  static constexpr uint32_t kBase = kSramArea.base;
  static constexpr uint32_t kWindowBits = 24;
  static constexpr unsigned kWindows = 32;  // 0x20000000..0x3FFFFFFF

  uint32_t busAddressOf(const void* p);
  uint8_t* span(uint32_t addr, uint32_t length, const Master& by = {}) override;

 private:
  struct Window {
    uintptr_t host = 0;
    uint64_t lastUse = 0;
    bool used = false;
  };
  Window windows_[kWindows];
  uint64_t uses_ = 0;
};

}  // namespace sim
