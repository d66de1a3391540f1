#pragma once
#include <string>

#include "app/files.h"
#include "sim/parts/sdcard.h"

namespace app {

// One line of --sd-log: a command with its answer and the card's state before and after, or
// a data block.
//   "12.345678 ms CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x00000900 tran -> data"
std::string formatSdLog(const sim::SdLogEntry& e);

// --sd-log FILE: one line per card command and data block.
class SdLogWriter {
 public:
  ~SdLogWriter();
  // Once every option has been checked; a UsageError if the file cannot be written.
  void open(const std::string& path);
  // What `card` does from now on (nullptr: no card, nothing to write).
  void follow(sim::SdCard* card);
  // After the run: every line is in the file, or the message saying why not.
  std::string close();

 private:
  OutputFile file_;
  sim::SdCard* card_ = nullptr;
};

}  // namespace app
