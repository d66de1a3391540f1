#pragma once
#include "sim/core/board.h"
#include "sim/core/register_file.h"

namespace sim {

// Power controller: the regulator's voltage scale (VOS) and its ready flag.
class Pwr : public RegisterFile {
 public:
  static constexpr uint32_t kBase = 0x40007000;
  enum : uint32_t { CR = 0x00, CSR = 0x04 };
  static constexpr uint32_t VOS = 1u << 14;
  explicit Pwr(Board& board);
};

// Flash interface registers: wait states and caches (ACR), keys and programming control.
class FlashInterface : public RegisterFile {
 public:
  static constexpr uint32_t kBase = 0x40023C00;
  enum : uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14 };
  explicit FlashInterface(Board& board);
  uint32_t latency() const { return at(ACR) & 7; }
};

}  // namespace sim
