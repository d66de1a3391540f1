#pragma once
#include "sim/core/register_file.h"

namespace sim {

// Power controller: the regulator's voltage scale (VOS) and its ready flag.
class Pwr : public RegisterFile {
 public:
  enum : uint32_t { CR = 0x00, CSR = 0x04 };
  static constexpr uint32_t VOS = 1u << 14;
  Pwr();
};

}  // namespace sim
