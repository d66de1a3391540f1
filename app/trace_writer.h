#pragma once
#include <cstdio>
#include <string>

#include "app/files.h"
#include "sim/core/board.h"

namespace app {

// One bus access as --trace writes it: board time, address, width in bits, R or W, value.
//   "0.000063 ms 0xE000ED88 32 R 0x00000000"
void writeTraceLine(std::FILE* f, const sim::Access& a);

// --trace FILE: one line per bus access, from when it follows a board until the run ends.
class TraceWriter {
 public:
  // Once every option has been checked; a UsageError if the file cannot be written.
  void open(const std::string& path);
  // Every access `board` makes from now on; nothing without an open file.
  void follow(sim::Board& board);
  // After the run: every line is in the file, or the message saying why not.
  std::string close();

 private:
  OutputFile file_;
};

}  // namespace app
