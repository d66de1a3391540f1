#include "sim/app/console.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace app {

static bool readAll(const std::string& path, std::string& bytes) {
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
    return !std::cin.bad();
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes.assign(std::istreambuf_iterator<char>(f), {});
  return !f.bad();
}

Console::Console(const Options& o, sim::Stm32f407Board& board) {
  if (!o.console.empty()) {
    file_ = std::fopen(o.console.c_str(), "wb");
    if (!file_) throw UsageError("cannot write console file '" + o.console + "'");
    ownsFile_ = true;
  } else if (!o.uartPty) {
    file_ = stdout;
  }
  if (!o.uartIn.empty()) {
    std::string bytes;
    if (!readAll(o.uartIn, bytes)) throw UsageError("cannot read console input file '" + o.uartIn + "'");
    if (o.uartAtMs >= 0)
      board.usart1.send(std::move(bytes), sim::Femtos(o.uartAtMs * double(sim::kFsPerMilli)));
    else
      board.usart1.sendWhenReceiverEnabled(std::move(bytes));
  }
  if (o.uartPty) pty_ = std::make_unique<PtyLine>(board, board.usart1);
  board.usart1.onOutput([this](uint8_t byte) {
    if (file_) std::fputc(byte, file_);
    if (pty_) pty_->write(byte);
  });
}

Console::~Console() {
  if (ownsFile_) std::fclose(file_);
}

void Console::powerOn() {
  if (!pty_) return;
  std::fprintf(stderr, "board: console on %s: the board starts when a terminal opens it and ends when it closes it\n",
               pty_->path().c_str());
  pty_->waitForTerminal();
  pty_->start();
}

void Console::flush() {
  if (file_) std::fflush(file_);
}

void Console::waitForTerminalToClose() {
  if (pty_) pty_->waitForHangup();
}

}  // namespace app
