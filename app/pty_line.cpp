#include "app/pty_line.h"

#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace app {

namespace {
// While no terminal has the pseudo-terminal open, its master reports a hang-up; that is how
// a terminal's arrival and departure are seen. It is checked this often.
constexpr int kHangupCheckMs = 10;
}  // namespace

PtyLine::PtyLine(sim::Board& board, sim::Terminal& terminal)
    : board_(board),
      terminal_(terminal),
      pacer_(board, sim::Terminal::kLineFrame, [this] { readTyped(); }) {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal");
  path_ = ptsname(fd_);
  // A raw line: no echo of the port's output back into the port, no line editing.
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(fd_, TCSANOW, &t);
  // Opened and closed once, so that the master reports the hang-up until a terminal comes.
  int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) close(slave);
}

PtyLine::~PtyLine() {
  if (fd_ >= 0) close(fd_);
}

static bool hungUp(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

bool PtyLine::waitForTerminal(int timeoutMs) {
  for (int waited = 0; hungUp(fd_); waited += kHangupCheckMs) {
    if ((timeoutMs >= 0 && waited >= timeoutMs) || caughtSignal()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kHangupCheckMs));
  }
  return true;
}

void PtyLine::start() { pacer_.start(); }

void PtyLine::readTyped() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return;
  // The terminal has gone: the user's way to end the run, as closing the window is.
  if (p.revents & POLLHUP)
    board_.stop(sim::StopKind::TerminalClosed, "the terminal closed the console");
  if (!terminal_.portListening()) return;
  uint8_t byte;
  if (read(fd_, &byte, 1) == 1) terminal_.type(byte);
}

void PtyLine::write(uint8_t byte) {
  // Non-blocking: with nobody reading, the line drops what it cannot hold.
  ssize_t n = ::write(fd_, &byte, 1);
  (void)n;
}

bool PtyLine::waitForHangup(int timeoutMs) {
  for (int waited = 0;; waited += kHangupCheckMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kHangupCheckMs) == 1) {
      if (p.revents & POLLHUP) return true;
      uint8_t drop[256];
      while (read(fd_, drop, sizeof drop) > 0) {
      }
    }
    if ((timeoutMs >= 0 && waited >= timeoutMs) || caughtSignal()) return false;
  }
}

}  // namespace app
