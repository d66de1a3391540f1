#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/events.h"
#include "sim/core/probe.h"
#include "sim/record/vcd_writer.h"

namespace sim::record {

// A line selection naming what the board has no line for.
struct LineError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The groups recorded when no lines are chosen: those of one-bit lines. A multi-bit line
// (core.exception, fsmc.d) ends sigrok-cli 0.7's VCD input at its first change, and the panel
// bus's screen clears would fill hundreds of megabytes.
constexpr const char* kDefaultLines = "usart1,spi3,sdio,gpio";

// The board's lines as a selection names them, from its probes: one row per group.
std::string lineList(const Board& board);

// The board times a recording keeps: changes from `from` (inclusive) to `to` (exclusive).
struct Window {
  Femtos from = 0, to = EventQueue::kNever;
};

// The chosen lines of a board as a Value Change Dump. Changes wait in time order until no line
// can report an earlier one (the board's time, less the longest lookback, and no earlier than
// a hold), so what is kept in memory is what is still on the wires, not the run so far.
class VcdRecorder : public ProbeListener {
 public:
  // `lines`: comma-separated groups (GROUP), lines (GROUP.LINE), single bits of a multi-bit
  // line (GROUP.LINEn, fsmc.d3) and groups with their multi-bit lines as one-bit lines
  // (GROUP:bits); empty: kDefaultLines. A LineError names what the board has no line for.
  VcdRecorder(Board& board, const std::string& lines, Window window = {});
  ~VcdRecorder() override;

  // The header into `out`, which must outlive the recording.
  void open(Output& out);
  // From now on the lines' changes are recorded.
  void start();
  // The run ended at `end`: what waits up to then is written, nothing after it, and the file's
  // last time is the end (or the window's, when that came first).
  void finish(Femtos end);

  // Whether the window's start came before the end: else the file has no values.
  bool reached() const { return dumped_; }
  // Changes that came earlier than a time already written (a model broke its lookback): they
  // are written at that later time instead. Zero in a sound run.
  uint64_t moved() const { return moved_; }
  size_t waiting() const { return pending_.size(); }

  void changed(const Probe& line, Femtos at, uint32_t value) override;
  void hold(const Probe& line, Femtos at) override;
  void release(const Probe& line) override;

 private:
  // A probe recorded, as lines first .. first+count-1 of the file.
  struct Source {
    Probe* probe;
    unsigned first, count;
  };
  struct Line {
    unsigned source;
    int bit;         // -1: the probe's whole value
    uint32_t value;  // as the changes taken so far left it
  };
  struct Change {
    Femtos at;
    uint64_t seq;
    unsigned source;
    uint32_t value;
  };
  void flush(Femtos horizon);
  void take(const Change& c);
  void settle();
  void dumpVars();
  uint32_t lineValue(const Line& l, uint32_t value) const;

  Board& board_;
  Window window_;
  Femtos end_ = EventQueue::kNever;
  std::vector<Source> sources_;
  std::vector<Line> lines_;
  std::unordered_map<const Probe*, unsigned> index_;
  std::vector<Change> pending_;  // a heap, earliest first
  uint64_t seq_ = 0;
  std::vector<std::pair<unsigned, Femtos>> holds_;
  std::vector<std::pair<unsigned, uint32_t>> atStamp_;  // line, value at atPs_
  Femtos lookback_ = 0;
  std::unique_ptr<VcdWriter> writer_;
  bool dumped_ = false;
  uint64_t atPs_ = 0;  // the picosecond whose changes are being gathered
  uint64_t moved_ = 0;
};

}  // namespace sim::record
