#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/devices/ssd1963.h"

namespace app {

// --snapshot MS:FILE.png: the panel as it stands at a board time, written when the run gets
// there (a run that ends earlier writes nothing for it). Files are opened at once, so a bad
// path fails before the run; a malformed specification is a UsageError.
class Snapshots {
 public:
  Snapshots(const std::vector<std::string>& specs, sim::Board& board, const sim::Ssd1963& panel);
  ~Snapshots();
  // False when a picture could not be written; `failed` names it.
  bool ok() const { return failed_.empty(); }
  const std::string& failed() const { return failed_; }

 private:
  struct Shot;
  std::vector<std::unique_ptr<Shot>> shots_;
  std::string failed_;
};

}  // namespace app
