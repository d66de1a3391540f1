#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/app/options.h"
#include "sim/core/board.h"
#include "sim/parts/ssd1963.h"

namespace app {

// --snapshot MS:FILE.png: the panel as it stands at a board time, written when the run gets
// there (a run that ends earlier writes nothing for it), through a temporary file renamed into
// place. A path that cannot take the file fails at once, as a UsageError, like a malformed
// specification.
class Snapshots {
 public:
  Snapshots(const std::vector<SnapshotSpec>& specs, sim::Board& board, const sim::Ssd1963& panel);
  ~Snapshots();
  // The message naming the first picture that could not be written, else empty.
  const std::string& failed() const { return failed_; }

 private:
  std::string failed_;
};

}  // namespace app
