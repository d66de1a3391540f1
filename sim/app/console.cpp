/*
 * Feeds the console port from an input file or a pseudo-terminal and copies each byte the port
 * sends to the chosen output. Construction reads the input and hooks the port. The output file is
 * opened later, by openOutput(), so that a run refused in between leaves it untouched.
 */
#include "sim/app/console.h"

namespace app {

Console::Console(const Options& o, sim::Stm32f407Board& board) : options_(o) {
  if (!o.uartIn.empty()) {
    std::string bytes, why;
    if (!readInput(o.uartIn, bytes, why))
      throw UsageError("cannot read console input file '" + o.uartIn + "': " + why);
    // A negative time selects sending once the receiver is enabled, instead of at a fixed board
    // time.
    if (o.uartAtMs >= 0)
      board.console.send(std::move(bytes), sim::fromMillis(o.uartAtMs));
    else
      board.console.sendWhenReceiverEnabled(std::move(bytes));
  }
  if (o.uartPty) pty_ = std::make_unique<PtyLine>(board, board.console);
  // The callback holds this, so the console must live as long as the port can send.
  board.console.onOutput([this](uint8_t byte) {
    if (std::FILE* f = out_.get()) std::fputc(byte, f);
    if (pty_) pty_->write(byte);
  });
}

Console::~Console() = default;

void Console::openOutput() {
  if (!options_.console.empty()) {
    if (!out_.open(options_.console, "console file")) throw UsageError(out_.error());
  } else if (!options_.uartPty) {
    // With a pseudo-terminal and no file, the bytes go to the terminal alone.
    out_.useStdout("console output");
  }
}

void Console::powerOn() {
  if (!pty_) return;
  std::fprintf(stderr,
               "board: console on %s: the board starts when a terminal opens it and ends when it "
               "closes it\n",
               pty_->path().c_str());
  pty_->waitForTerminal();
  pty_->start();
}

std::string Console::close() { return out_.close() ? "" : out_.error(); }

void Console::waitForTerminalToClose() {
  if (pty_) pty_->waitForHangup();
}

}  // namespace app
