#pragma once
// The register seam. On the chip a register is a volatile word at its reference-manual
// address. On the PC it is a proxy of the same size whose every read and write is one access
// on the simulated board's bus, in program order; block structs keep their exact layout.
#include <cstdint>

#if defined(PLATFORM_HOST)
#include "sim/core/port.h"

namespace platform {

template <typename T>
class Reg {
 public:
  Reg() = delete;
  Reg(const Reg&) = delete;

  operator T() const { return T(sim_bus_read(addr(), sizeof(T))); }
  Reg& operator=(T v) {
    sim_bus_write(addr(), sizeof(T), v);
    return *this;
  }
  Reg& operator=(const Reg& o) { return *this = T(o); }
  Reg& operator|=(T v) { return *this = T(T(*this) | v); }
  Reg& operator&=(T v) { return *this = T(T(*this) & v); }
  Reg& operator^=(T v) { return *this = T(T(*this) ^ v); }
  Reg& operator+=(T v) { return *this = T(T(*this) + v); }
  Reg& operator-=(T v) { return *this = T(T(*this) - v); }

 private:
  uint32_t addr() const { return uint32_t(reinterpret_cast<uintptr_t>(this) - sim_bus_base); }
  unsigned char storage_[sizeof(T)];
};

}  // namespace platform

using reg32 = platform::Reg<uint32_t>;
using reg16 = platform::Reg<uint16_t>;
using reg8 = platform::Reg<uint8_t>;

// A register block or bus location at bus address `a`.
#define PLATFORM_AT(type, a) (reinterpret_cast<type*>(sim_bus_base + uintptr_t(a)))

#else

using reg32 = volatile uint32_t;
using reg16 = volatile uint16_t;
using reg8 = volatile uint8_t;

#define PLATFORM_AT(type, a) (reinterpret_cast<type*>(uintptr_t(a)))

#endif

static_assert(sizeof(reg32) == 4 && sizeof(reg16) == 2 && sizeof(reg8) == 1);
