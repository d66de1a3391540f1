/*
 * Turns each requested picture into a board event that encodes the panel and writes the file when
 * its time comes. A failed write does not stop the run: its message waits in failed_ until
 * finish() returns it along with those for shots whose event never ran. The events refer to this
 * object and to the panel, so both must last as long as the board may run them.
 */
#include "app/snapshots.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/files.h"
#include "app/panel_output.h"

namespace app {

Snapshots::Snapshots(const std::vector<SnapshotSpec>& specs, sim::Board& board,
                     const sim::Ssd1963& panel) {
  shots_.reserve(specs.size());  // the events keep their shot's address
  for (const SnapshotSpec& spec : specs) {
    if (std::string error = checkWritable(spec.path, "panel picture"); !error.empty())
      throw UsageError(error);
    Shot& shot = shots_.emplace_back(Shot{spec});
    board.events().schedule(spec.at, [this, &shot, &panel] {
      // Set before the write, so that a failure is reported once and not also as never taken.
      shot.taken = true;
      std::string error = writeWhole(shot.spec.path, "panel picture",
                                     [&panel](std::FILE* f) { return writePanelPng(panel, f); });
      if (!error.empty()) failed_.push_back(error);
    });
  }
}

Snapshots::~Snapshots() = default;

std::vector<std::string> Snapshots::finish(sim::Femtos end) {
  std::vector<std::string> errors = failed_;
  for (const Shot& shot : shots_)
    if (!shot.taken) errors.push_back(neverTaken("panel picture", shot.spec, end));
  return errors;
}

std::string neverTaken(const std::string& what, const TimedFile& spec, sim::Femtos end) {
  const std::string& path = spec.path;
  char text[96];
  std::snprintf(text, sizeof text, " at %.1f ms never taken (the run ended at %.1f ms)",
                sim::toMillis(spec.at), sim::toMillis(end));
  // The path is joined outside the fixed buffer, as its length has no bound here.
  return what + " '" + path + "'" + text + removeStale(path);
}

std::string removeStale(const std::string& path) {
  struct stat st {};
  // Only a regular file is removed; a device or FIFO at the path stays.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
    return "; the old file is removed";
  return "";
}

}  // namespace app
