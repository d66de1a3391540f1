#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace app {

namespace {

volatile std::sig_atomic_t g_signal = 0;

void onSignal(int s) { g_signal = s; }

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

void watchSignals(sim::Board& board) {
  board.observe([](const sim::Access&) {
    if (g_signal) throw Interrupted(g_signal);
  });
}

}  // namespace app
