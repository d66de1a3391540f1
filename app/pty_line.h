#pragma once
#include <cstdint>
#include <string>

#include "app/pacer.h"
#include "sim/core/board.h"
#include "sim/parts/terminal.h"

namespace app {

// A pseudo-terminal as the console's wire: a terminal program on its other end (picocom,
// screen, minicom) sees what the port sends and types into the port. Once started, board time
// never runs ahead of real time, so typing meets the firmware as it would on the board. A
// typed byte arrives at the board time the board reads it, at most one per frame of the line.
class PtyLine {
 public:
  PtyLine(sim::Board& board, sim::Terminal& terminal);  // opens the pseudo-terminal
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  const std::string& path() const { return path_; }
  // Blocks until a terminal program has opened the pseudo-terminal; false after `timeoutMs`
  // (negative: no limit).
  bool waitForTerminal(int timeoutMs = -1);
  // From now on board time is paced to real time and typed bytes reach the port; the
  // terminal closing it ends the run (StopKind::TerminalClosed).
  void start();
  // One byte the port sent; dropped when no terminal reads them.
  void write(uint8_t byte);
  // Blocks until the terminal has closed the pseudo-terminal (typed bytes are dropped);
  // false after `timeoutMs` (negative: no limit).
  bool waitForHangup(int timeoutMs = -1);

 private:
  void readTyped();

  sim::Board& board_;
  sim::Terminal& terminal_;
  int fd_ = -1;
  std::string path_;
  Pacer pacer_;  // one tick per frame of the line
};

}  // namespace app
