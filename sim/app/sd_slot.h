#pragma once
#include <cstdio>
#include <memory>

#include "sim/app/options.h"
#include "sim/core/board.h"
#include "sim/devices/sdcard.h"

namespace app {

// The card in the board's SD slot, as the options say: nullptr when the slot stays empty.
// A bad image, kind or fault is a UsageError with one line. With --sd-log the card's commands
// and data blocks go to that file, one line each.
class SdSlot {
 public:
  SdSlot(const Options& options, sim::Board& board);
  ~SdSlot();
  sim::SdCard* card() { return card_.get(); }
  // Blocks written in snapshot mode stay in memory; others are in the file already.
  void flush();

 private:
  std::unique_ptr<sim::SdCard> card_;
  std::FILE* log_ = nullptr;
};

}  // namespace app
