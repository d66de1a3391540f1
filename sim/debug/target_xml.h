#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/debug/stub_port.h"

namespace sim::debug {

// A register as the debugger numbers it (the target description's regnum): a core register,
// or a double of the FPU made of two singles (d<n> = s<2n+1>:s<2n>).
struct GdbReg {
  const char* name;
  unsigned bits;
  CoreReg low;  // the core register, or the double's low single
};
// In regnum order: r0..r12, sp, lr, pc, xpsr; d0..d15, fpscr; msp, psp, primask, basepri,
// faultmask, control. 'g' sends them all in this order.
const std::vector<GdbReg>& gdbRegisters();

// The target description (target.xml) and the memory map the stub serves through qXfer.
const std::string& targetDescription();
const std::string& memoryMap();

}  // namespace sim::debug
