/*
 * Gives host pointers 32-bit bus addresses through a table of windows and turns such addresses
 * back into host pointers; a span succeeds only inside a window that an earlier address request
 * opened.
 */
#include "sim/core/memory.h"

namespace sim {

uint32_t HostMemory::busAddressOf(const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  constexpr uintptr_t size = uintptr_t(1) << kWindowBits;
  unsigned victim = 0;
  for (unsigned i = 0; i < kWindows; ++i) {
    Window& w = windows_[i];
    if (w.used && a >= w.host && a - w.host < size) {
      w.lastUse = ++uses_;
      return kBase + (i << kWindowBits) + uint32_t(a - w.host);
    }
    // Ends on the highest free window, otherwise on the least recently used: the first pointer
    // gets window 31, at 0x3F000000.
    if (!w.used || (windows_[victim].used && w.lastUse < windows_[victim].lastUse)) victim = i;
  }
  Window& w = windows_[victim];
  w = {a & ~uintptr_t(3), ++uses_, true};
  return kBase + (victim << kWindowBits) + uint32_t(a - w.host);
}

uint8_t* HostMemory::span(uint32_t addr, uint32_t length, const Master&) {
  if (addr < kBase) return nullptr;
  uint32_t rel = addr - kBase;
  unsigned i = rel >> kWindowBits;
  uint32_t off = rel & ((1u << kWindowBits) - 1);
  if (i >= kWindows || !windows_[i].used) return nullptr;
  // Summed in 64 bits, so a huge length cannot wrap past the check.
  if (uint64_t(off) + length > (uint64_t(1) << kWindowBits)) return nullptr;
  return reinterpret_cast<uint8_t*>(windows_[i].host + off);
}

}  // namespace sim
