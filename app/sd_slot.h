#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/sd_log.h"
#include "sim/core/board.h"
#include "sim/parts/sdcard.h"

namespace app {

// The card in the board's SD slot, as the options say: nullptr when the slot stays empty.
// A bad image, kind or fault is a UsageError with one line. With --sd-log the card's commands
// and data blocks go to that file, one line each, once openLog has opened it (empty without a
// card). An image whose size the card cannot have lies at the start of the smallest card that
// holds it, said on standard error. A card's state is the board's section "card".
class SdSlot {
 public:
  SdSlot(const Options& options, sim::Board& board);
  ~SdSlot();
  sim::SdCard* card() { return card_.get(); }
  // Once every option has been checked; a UsageError if the log cannot be written.
  void openLog();
  // After the run: the image is up to date (blocks written in snapshot mode stay in memory)
  // and the log complete, or the message saying why not.
  std::string close();
  // After the run: the --sd-fault texts that never had their effect.
  std::vector<std::string> faultsNeverFired() const;

 private:
  const Options& options_;
  std::unique_ptr<sim::SdCard> card_;
  SdLogWriter log_;
};

}  // namespace app
