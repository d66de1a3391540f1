/*
 * Ties a recorder of board lines to the output file named in the options. The constructor checks
 * the line names and the path, open writes the header and starts recording, and close finishes the
 * recorder before the file, then reports what went wrong.
 */
#include "app/vcd_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace app {

namespace {

// A function of its own because recorder_ is built in the initializer list, where a try in the
// constructor's body could not catch the error.
sim::record::VcdRecorder recorder(const Options& o, sim::Board& board) {
  try {
    return sim::record::VcdRecorder(board, o.vcdLines, {o.vcdFrom, o.vcdTo});
  } catch (const sim::record::LineError& e) {
    throw UsageError("--vcd-lines: " + std::string(e.what()) + " (groups and lines:\n" +
                     vcdLineList() + "lines as GROUP.LINE, e.g. sdio.cmd)");
  }
}

}  // namespace

VcdFile::VcdFile(const Options& o, sim::Board& board) : options_(o), recorder_(recorder(o, board)) {
  if (std::string error = checkOpenable(o.vcd, "VCD file"); !error.empty()) throw UsageError(error);
}

void VcdFile::open() {
  // A large buffer: the lines change at every edge.
  if (!file_.open(options_.vcd, "VCD file", 1 << 20)) throw UsageError(file_.error());
  out_ = std::make_unique<sim::record::StreamOutput>(file_.get());
  recorder_.open(*out_);
  recorder_.start();
}

std::vector<std::string> VcdFile::close(sim::Femtos end, std::vector<std::string>& notes) {
  std::vector<std::string> errors;
  // Without an output, open did not get that far or close has already run.
  if (!out_) return errors;
  recorder_.finish(end);
  if (uint64_t moved = recorder_.moved())
    notes.push_back(std::to_string(moved) +
                    " VCD changes came after a later board time was written and stand at that "
                    "time instead (a model reported them too late)");
  if (!file_.close()) errors.push_back(file_.error());
  out_.reset();
  // A header without values is no waveform (GTKWave refuses it): as a snapshot never taken.
  if (!recorder_.reached()) {
    const std::string& path = options_.vcd;
    char text[128];
    std::snprintf(text, sizeof text,
                  " has no values: its window from %.1f ms never opened (the run ended at %.1f ms)",
                  sim::toMillis(options_.vcdFrom), sim::toMillis(end));
    std::string error = "VCD file '" + path + "'" + text;
    struct stat st {};
    // Removes regular files only, so standard output, a device or a pipe is left alone; the
    // message mentions the removal only when it worked.
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::unlink(path.c_str()) == 0)
      error += "; the file is removed";
    errors.push_back(error);
  }
  return errors;
}

}  // namespace app
