#pragma once
#include <stdexcept>
#include <string>

#include "sim/core/board.h"

namespace app {

// Descriptors 0, 1 and 2 open (on /dev/null where they were closed), so that no file the run
// opens takes one and gets the console's text or the messages written into it.
void openStandardDescriptors();

// SIGINT and SIGTERM end the run as closing the window does: every output finished, the last
// line saying which signal ended it. A second one ends the process at once. SIGPIPE is
// ignored: a closed pipe is a write error of the output it was, found when that is closed.
void catchSignals();
// The signal that asked the run to end, else 0.
int caughtSignal();
// "SIGINT", "SIGTERM".
std::string signalName(int signal);

// Thrown at the first bus access after a signal came.
struct Interrupted : std::runtime_error {
  explicit Interrupted(int s) : std::runtime_error("ended by " + signalName(s)), signal(s) {}
  int signal;
};

// From now on, every access `board` makes checks for a signal.
void watchSignals(sim::Board& board);

}  // namespace app
