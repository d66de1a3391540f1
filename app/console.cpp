/*
 * Connects the board's console port to a file, standard output or a pseudo-terminal. The
 * constructor queues the input and hooks the output; openOutput must follow before bytes can reach
 * a file, since the hook looks up the file and the converter at each byte. powerOn and
 * awaitTerminal hold the start until a terminal is there, and close and typedBytesReport serve the
 * end of the run.
 */
#include "app/console.h"

#include <unistd.h>

#include "app/files.h"

namespace app {

Console::Console(const Options& o, sim::Stm32f407Board& board) : options_(o), board_(board) {
  if (!o.uartIn.empty()) {
    std::string bytes, why;
    if (!readInput(o.uartIn, bytes, why))
      throw UsageError("cannot read console input file '" + o.uartIn + "': " + why);
    // A negative time means none was set: the bytes then wait for the firmware to enable its
    // receiver.
    if (o.uartAtMs >= 0)
      board.console.send(std::move(bytes), sim::fromMillis(o.uartAtMs));
    else
      board.console.sendWhenReceiverEnabled(std::move(bytes));
  }
  if (o.uartPty) pty_ = std::make_unique<PtyLine>(board, board.console);
  board.console.onOutput([this](uint8_t byte) {
    if (std::FILE* f = out_.get()) {
      if (convert_)
        std::fputs(convert_->feed(byte).c_str(), f);
      else
        std::fputc(byte, f);
    }
    if (pty_ && !outputsMuted()) pty_->write(byte);  // a replay's bytes were shown already
  });
}

Console::~Console() = default;

void Console::openOutput() {
  const std::string& path = options_.console;
  // With a pseudo-terminal and no path, no file is opened and the output goes to the
  // pseudo-terminal alone.
  if (path == "-" || (path.empty() && !options_.uartPty))
    out_.useStdout("console output");
  else if (!path.empty() && !out_.open(path, "console file"))
    throw UsageError(out_.error());
  std::FILE* f = out_.get();
  // Only a terminal gets converted text; a file or pipe keeps the port's bytes unchanged.
  if (!f || options_.consoleRaw || !isatty(fileno(f))) return;
  if (std::string charset = terminalCharset(); !charset.empty()) {
    convert_ = std::make_unique<Cp936Converter>(charset);
    // The hook feeds any converter it finds, so one without a working conversion has to go.
    if (!convert_->ok()) convert_.reset();
  }
}

void Console::powerOn(bool later) {
  if (!pty_) return;
  std::fprintf(stderr,
               "board: console on %s: the board starts when a terminal opens it and ends when it "
               "closes it\n",
               pty_->path().c_str());
  if (!later) awaitTerminal();
}

void Console::awaitTerminal() {
  if (!pty_ || started_) return;
  // Set before the wait, so a later call returns at once.
  started_ = true;
  pty_->waitForTerminal();
  pty_->start();
}

std::string Console::close() {
  // A lead byte still held by the converter would be lost if the file were closed first.
  if (std::FILE* f = out_.get(); f && convert_) std::fputs(convert_->flush().c_str(), f);
  return out_.close() ? "" : out_.error();
}

std::string Console::typedBytesReport() const {
  const sim::Terminal& line = board_.console;
  const sim::Usart& port = board_.usart1;
  if (!line.typed()) return "";
  // A byte still in the data register, or still on its way, reached no firmware that listened.
  const uint64_t unheard = port.unheard() + line.untyped() + (port.holdsReceived() ? 1 : 0);
  auto count = [](uint64_t n) { return std::to_string(n); };
  std::string report =
      "board: " + count(port.taken()) + " of " + count(line.typed()) + " typed bytes answered\n";
  // For example, 10 typed with 7 taken, 1 unheard, 1 untyped and 1 in the data register reports 7
  // of 10 answered and 3 unheard.
  if (unheard)
    report += "board: " + count(unheard) +
              " typed bytes came while the console's receiver was off (the firmware had not "
              "enabled it yet, or no longer listened)\n";
  if (uint64_t lost = port.overruns())
    report += "board: " + count(lost) +
              " typed bytes lost to receiver overrun (each came before the firmware had read the "
              "one before)\n";
  return report;
}

void Console::waitForTerminalToClose() {
  if (pty_) pty_->waitForHangup();
}

}  // namespace app
