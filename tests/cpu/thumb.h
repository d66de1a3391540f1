#pragma once
// Hand-assembled Thumb code for the emulated core's unit tests, put into flash at its base.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/cpu/engine.h"

namespace thumb {

// 16-bit encodings.
constexpr uint16_t movs(int rd, int imm) { return uint16_t(0x2000 | rd << 8 | imm); }
constexpr uint16_t adds(int rd, int imm) { return uint16_t(0x3000 | rd << 8 | imm); }
constexpr uint16_t ldr(int rt, int rn, int offsetWords = 0) {
  return uint16_t(0x6800 | offsetWords << 6 | rn << 3 | rt);
}
constexpr uint16_t str(int rt, int rn, int offsetWords = 0) {
  return uint16_t(0x6000 | offsetWords << 6 | rn << 3 | rt);
}
constexpr uint16_t kNop = 0xBF00, kWfi = 0xBF30, kSvc0 = 0xDF00, kBkpt = 0xBE00;
constexpr uint16_t kUdf = 0xDEFF, kBranchSelf = 0xE7FE;
// b to `halfwords` halfwords from the branch (negative: back).
constexpr uint16_t b(int halfwords) { return uint16_t(0xE000 | ((halfwords - 2) & 0x7FF)); }
// bx rm
constexpr uint16_t bx(int rm) { return uint16_t(0x4700 | rm << 3); }

inline void load(sim::cpu::Engine& e, const std::vector<uint16_t>& code,
                 uint32_t at = sim::kFlashArea.base) {
  std::memcpy(e.span(at, uint32_t(2 * code.size())), code.data(), 2 * code.size());
}

// An engine with nothing behind its device windows, for tests of the core alone.
struct NoDevices : sim::cpu::Engine::Devices {
  uint32_t deviceRead(uint32_t, unsigned) override { return 0; }
  void deviceWrite(uint32_t, unsigned, uint32_t) override {}
  void coreException(uint32_t) override {}
};

}  // namespace thumb
