#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/files.h"
#include "sim/core/board.h"
#include "sim/core/events.h"
#include "sim/core/probe.h"

namespace app {

// The board's lines as --vcd-lines names them: each group, then its lines. A test ties it to
// the probes the board's models hang on it.
extern const char* const kVcdLineHelp;
// The groups recorded when --vcd-lines is not given: all but the panel bus, whose screen
// clears would fill hundreds of megabytes.
constexpr const char* kVcdDefaultLines = "usart1,spi3,sdio,gpio,core";

// --vcd-window FROM:TO in board milliseconds, taken apart; a UsageError when malformed.
struct VcdWindow {
  sim::Femtos from = 0, to = sim::EventQueue::kNever;
};
VcdWindow parseVcdWindow(const std::string& spec);

// --vcd FILE: the chosen lines of a board as a Value Change Dump, written as the run goes.
// Changes wait in time order until no line can report an earlier one (the board's time, less
// the longest lookback, and no earlier than a hold), so the file's times only grow and what
// is kept in memory is what is still on the wires, not the run so far.
class VcdRecorder : public sim::ProbeListener {
 public:
  // `lines`: groups and GROUP.LINE names, comma-separated (empty: kVcdDefaultLines). A
  // UsageError names what the board has no line for.
  VcdRecorder(sim::Board& board, const std::string& lines, VcdWindow window = {});
  ~VcdRecorder() override;

  // Once every option has been checked: the header. A UsageError if the file cannot be written.
  void open(const std::string& path);
  // Writes into `f` instead (tests).
  void openStream(std::FILE* f);
  // From now on the lines' changes are recorded.
  void start();
  // Everything still waiting is written, the file ends with the run's last time; the message
  // when anything could not be written, else empty.
  std::string close();

  // Changes that came earlier than a time already written (a model broke its lookback): they
  // are written at the last time instead. Zero in a sound run.
  uint64_t late() const { return late_; }
  size_t waiting() const { return pending_.size(); }

  void changed(const sim::Probe& line, sim::Femtos at, uint32_t value) override;
  void hold(const sim::Probe& line, sim::Femtos at) override;
  void release(const sim::Probe& line) override;

 private:
  struct Line {
    sim::Probe* probe;
    std::string id;
    uint32_t value;    // as the changes taken so far left it
    uint32_t written;  // as the file shows it
  };
  struct Change {
    sim::Femtos at;
    uint64_t seq;
    unsigned line;
    uint32_t value;
  };
  void writeHeader();
  void flush(sim::Femtos horizon);
  void take(const Change& c);
  void stamp(uint64_t ps);
  void settle();
  void dumpVars();
  void put(Line& l, uint32_t value);

  sim::Board& board_;
  VcdWindow window_;
  std::vector<Line> lines_;
  std::unordered_map<const sim::Probe*, unsigned> index_;
  std::vector<Change> pending_;  // a heap, earliest first
  uint64_t seq_ = 0;
  std::vector<std::pair<unsigned, sim::Femtos>> holds_;
  std::vector<std::pair<unsigned, uint32_t>> atStamp_;  // changes at the last time written
  sim::Femtos lookback_ = 0;
  OutputFile file_;
  std::FILE* f_ = nullptr;
  bool started_ = false, dumped_ = false, stamped_ = false;
  uint64_t atPs_ = 0;       // the picosecond whose changes are being gathered
  uint64_t writtenPs_ = 0;  // the last time written
  uint64_t late_ = 0;
};

}  // namespace app
