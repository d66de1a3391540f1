#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/files.h"
#include "app/options.h"
#include "sim/record/vcd_recorder.h"

namespace app {

// --vcd FILE: the recorder of the chosen lines, written into the file as the run goes.
class VcdFile {
 public:
  // Checks the lines and that the file can be written; a UsageError otherwise.
  VcdFile(const Options& o, sim::Board& board);
  // Once every option has been checked: the header, then the lines' changes from now on.
  void open();
  // The run ended at `end`: the rest written, the file closed. The errors (exit status 1),
  // then appends to `notes` what else the end of the run says.
  std::vector<std::string> close(sim::Femtos end, std::vector<std::string>& notes);

 private:
  const Options& options_;
  sim::record::VcdRecorder recorder_;
  OutputFile file_;
  std::unique_ptr<sim::record::StreamOutput> out_;
};

}  // namespace app
