#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/core/time.h"

namespace sim {

// Why the system stopped. The firmware's halt seam passes the first seven by number.
enum class StopKind : uint8_t {
  MainReturned = 0,
  UnservedInterrupt = 1,  // Default_Handler
  HardFault = 2,
  MemManage = 3,
  BusFault = 4,
  UsageFault = 5,
  FormatterLimit = 6,
  TimeLimit = 7,
  NothingToWaitFor = 8,  // a wait for an interrupt when no event will ever come
  WindowClosed = 9,      // the user closed the panel's window: the run ends, cleanly
  TerminalClosed = 10,   // the terminal on the console's pseudo-terminal went away: likewise
  Signalled = 11,        // SIGINT or SIGTERM ended the run: Stopped::exception is the signal
};

// Thrown through the firmware's frames on the PC: the run is over.
struct Stopped : std::runtime_error {
  Stopped(StopKind k, int exc, Femtos t, const std::string& detail)
      : std::runtime_error(detail), kind(k), exception(exc), at(t) {}
  StopKind kind;
  int exception;  // exception number active when it stopped, 0 in thread mode
  Femtos at;
};

}  // namespace sim
