#pragma once
#include <cstdint>
#include <vector>

namespace sim {

// Memory as a bus master other than the CPU (a DMA stream) reaches it: 32-bit bus addresses.
// The PC build's firmware lives in host memory, so there the port translates; an emulated CPU
// will bring a port onto its own RAM.
class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  // Host bytes behind [addr, addr + length), or nullptr when nothing is there (the master
  // then reports a transfer error, as the bus matrix would).
  virtual uint8_t* span(uint32_t addr, uint32_t length) = 0;
};

// Host memory seen through windows of 16 MiB at 0x20000000 upwards: a buffer handed to the
// hardware gets the window that holds it, or a new one starting at its page. Stable for a
// run; a pointer never seen before evicts the least recently used window when all are taken.
class HostMemory : public MemoryPort {
 public:
  static constexpr uint32_t kBase = 0x20000000;
  static constexpr uint32_t kWindowBits = 24;
  static constexpr unsigned kWindows = 32;  // 0x20000000..0x3FFFFFFF

  uint32_t busAddressOf(const void* p);
  uint8_t* span(uint32_t addr, uint32_t length) override;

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
