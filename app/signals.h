#pragma once
#include <stdexcept>
#include <string>

namespace app {

// Descriptors 0, 1 and 2 open (on /dev/null where they were closed), so that no file the run
// opens takes one and gets the console's text or the messages written into it.
void openStandardDescriptors();

// SIGINT and SIGTERM end the run as closing the window does: every output finished, the last
// line saying which signal ended it. The board's current run sees it at its next access or
// service (StopKind::Signalled), an emulated core at its next block, whatever it runs; a wait
// outside the board looks at caughtSignal(). A second one ends the process at once. SIGPIPE is
// ignored: a closed pipe is a write error of the output it was, found when that is closed.
void catchSignals();
// The signal that asked the run to end, else 0.
int caughtSignal();
// "SIGINT", "SIGTERM".
std::string signalName(int signal);

// Where a signal is told besides the current board: a core running code that touches no device
// (called from the signal handler: it may only store to an atomic). nullptr: none.
void nudgeOnSignal(void (*nudge)(void* user), void* user);

// A signal that came while the run waited outside the board (an open of a FIFO without its
// other end): the run ends as at any other moment.
struct Interrupted : std::runtime_error {
  explicit Interrupted(int s) : std::runtime_error("ended by " + signalName(s)), signal(s) {}
  int signal;
};

}  // namespace app
