#pragma once
#include <memory>
#include <string>

#include "app/console_charset.h"
#include "app/files.h"
#include "app/options.h"
#include "app/pty_line.h"
#include "sim/board/stm32f407.h"

namespace app {

// The far end of the console for one run: where the port's output goes (a file, standard
// output, a pseudo-terminal) and what is typed into it (a file's bytes, the pseudo-terminal).
class Console {
 public:
  // Reads what is to be typed; an unreadable file is a UsageError. Nothing is written yet.
  Console(const Options& options, sim::Stm32f407Board& board);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Once every option has been checked: opens the output file (a UsageError if it cannot).
  void openOutput();
  // Just before the firmware starts: on a pseudo-terminal, says where it is and waits for a
  // terminal to open it; with `later` (a debugger holds the core) the wait is left to
  // awaitTerminal().
  void powerOn(bool later = false);
  // Before the core first runs: the wait powerOn left, once.
  void awaitTerminal();
  // After the run: everything the port sent is in the output, or the message saying why not.
  std::string close();
  // After the run: what became of the typed bytes, as end-of-run lines (empty when none were
  // typed). Each is counted once: answered (the firmware read it), lost to overrun, or come
  // while the receiver was off, which includes those the run ended before.
  std::string typedBytesReport() const;
  // After the run's last line: on a pseudo-terminal, stays until the terminal closes it.
  void waitForTerminalToClose();

 private:
  const Options& options_;
  const sim::Stm32f407Board& board_;
  OutputFile out_;
  std::unique_ptr<Cp936Converter> convert_;
  bool started_ =
      false;  // the pseudo-terminal's terminal came  // on a terminal: the dump's names readable
  std::unique_ptr<PtyLine> pty_;
};

}  // namespace app
