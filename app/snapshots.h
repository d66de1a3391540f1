#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "sim/core/board.h"
#include "sim/parts/ssd1963.h"

namespace app {

// --snapshot MS:FILE.png: the panel as it stands at a board time, written when the run gets
// there, through a temporary file renamed into place. A path that cannot take the file fails
// at once, as a UsageError, like a malformed option value.
class Snapshots {
 public:
  Snapshots(const std::vector<SnapshotSpec>& specs, sim::Board& board, const sim::Ssd1963& panel);
  ~Snapshots();
  // After the run: a message for each picture that could not be written, and for each the run
  // never got to, whose old file is removed so that it cannot pass for this run's picture.
  std::vector<std::string> finish(sim::Femtos end);

 private:
  struct Shot {
    SnapshotSpec spec;
    bool taken = false;
  };
  std::vector<Shot> shots_;
  std::vector<std::string> failed_;
};

// A file due at a board time the run never got to: the message, and the old file at its path
// removed so that it cannot pass for this run's.
std::string neverTaken(const std::string& what, const TimedFile& spec, sim::Femtos end);
// An older regular file at `path` removed, for a file this run was to write and did not: the
// words to add to the message ("; the old file is removed"), else empty.
std::string removeStale(const std::string& path);

}  // namespace app
