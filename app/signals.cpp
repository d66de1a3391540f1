#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "sim/core/board.h"

namespace app {

namespace {

volatile std::sig_atomic_t g_signal = 0;
std::atomic<void (*)(void*)> g_nudge = nullptr;
std::atomic<void*> g_nudged = nullptr;

// The current board, and a core running code that touches no device, told to end.
void endNow(int s) {
  if (sim::Board* board = sim::Board::current()) board->requestEnd(s);
  if (auto nudge = g_nudge.load()) nudge(g_nudged.load());
}

void onSignal(int s) {
  g_signal = s;
  endNow(s);
}

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) {
      int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // open() takes the lowest free descriptor: this one.
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        ::close(null);
      }
    }
}

void catchSignals() {
  struct sigaction a {};
  a.sa_handler = onSignal;
  a.sa_flags = SA_RESETHAND;  // the next one is not asked twice
  sigemptyset(&a.sa_mask);
  sigaction(SIGINT, &a, nullptr);
  sigaction(SIGTERM, &a, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int caughtSignal() { return g_signal; }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
  }
  return "signal " + std::to_string(signal);
}

void nudgeOnSignal(void (*nudge)(void*), void* user) {
  g_nudge = nullptr;
  g_nudged = user;
  g_nudge = nudge;
  // A signal that came before this board was current ends it too.
  if (g_signal) endNow(g_signal);
}

}  // namespace app
