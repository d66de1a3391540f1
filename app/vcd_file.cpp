#include "app/vcd_file.h"

namespace app {

namespace {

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
  if (std::string error = checkWritable(o.vcd, "VCD file"); !error.empty()) throw UsageError(error);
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
  if (!out_) return errors;
  recorder_.finish(end);
  if (uint64_t moved = recorder_.moved())
    notes.push_back(std::to_string(moved) +
                    " VCD changes came after a later board time was written and stand at that "
                    "time instead (a model reported them too late)");
  if (!file_.close()) errors.push_back(file_.error());
  out_.reset();
  return errors;
}

}  // namespace app
