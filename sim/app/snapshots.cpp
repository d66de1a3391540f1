/*
 * Schedules one panel picture for each requested board time. A path is checked before its event is
 * scheduled, and only the first write failure is kept.
 */
#include "sim/app/snapshots.h"

#include "sim/app/files.h"
#include "sim/app/panel_output.h"

namespace app {

Snapshots::Snapshots(const std::vector<SnapshotSpec>& specs, sim::Board& board,
                     const sim::Ssd1963& panel) {
  for (const SnapshotSpec& spec : specs) {
    if (std::string error = checkWritable(spec.path, "panel picture"); !error.empty())
      throw UsageError(error);
    // The event refers to this object and the panel, so both must exist when it fires.
    board.events().schedule(spec.at, [this, path = spec.path, &panel] {
      std::string error = writeWhole(path, "panel picture",
                                     [&panel](std::FILE* f) { return writePanelPng(panel, f); });
      if (!error.empty() && failed_.empty()) failed_ = error;
    });
  }
}

Snapshots::~Snapshots() = default;

}  // namespace app
