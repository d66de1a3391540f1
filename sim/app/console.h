#pragma once
#include <cstdio>
#include <memory>

#include "sim/app/options.h"
#include "sim/app/pty_line.h"
#include "sim/devices/stm32f407.h"

namespace app {

// The far end of the console for one run: where the port's output goes (a file, standard
// output, a pseudo-terminal) and what is typed into it (a file's bytes, the pseudo-terminal).
class Console {
 public:
  // Opens what the options name; an unusable file is a UsageError.
  Console(const Options& options, sim::Stm32f407Board& board);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Just before the firmware starts: on a pseudo-terminal, waits for a terminal to open it.
  void powerOn();
  // After the run: everything the port sent is in the output file.
  void flush();
  // After the run's last line: on a pseudo-terminal, stays until the terminal closes it.
  void waitForTerminalToClose();

 private:
  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  std::unique_ptr<PtyLine> pty_;
};

}  // namespace app
