#pragma once
#include <cstdint>

#include "sim/core/time.h"

namespace sim {

class Board;
class Probe;

// Who takes a probe's changes: the VCD recorder, or a test.
class ProbeListener {
 public:
  virtual ~ProbeListener() = default;
  // `line` has `value` from board time `at` on. A line's changes come in time order, never
  // before the board time at which they are reported less the line's lookback, nor before a
  // hold placed on it.
  virtual void changed(const Probe& line, Femtos at, uint32_t value) = 0;
  // Changes of `line` from `at` on may still come, until release(line): a model that reports
  // a token when it has ended holds the line from the token's start.
  virtual void hold(const Probe& line, Femtos at) = 0;
  virtual void release(const Probe& line) = 0;
};

// A named line or bus of the board whose changes its model reports with their board time.
// Nothing is told unless a listener is attached, so an unobserved line costs its model one
// pointer test: what the change would be is computed only when listened() says so.
class Probe {
 public:
  // Values of lines nobody drives (and no pull holds) read as kFloating; so widths stop at 31.
  static constexpr uint32_t kFloating = 0xFFFFFFFFu;

  // Hangs the probe on `board`'s list for as long as both live; `group` and `name` are kept as
  // given (string literals or storage that outlives the board).
  Probe(Board& board, const char* group, const char* name, unsigned width = 1,
        uint32_t initial = 0);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  const char* group() const { return group_; }
  const char* name() const { return name_; }
  unsigned width() const { return width_; }
  // The last value reported (or the initial one): where a listener attached now starts.
  uint32_t value() const { return value_; }
  // How far before the board time of its report a change of this line may lie (a frame that
  // is known only when it has arrived).
  Femtos lookback() const { return lookback_; }
  void setLookback(Femtos t) { lookback_ = t; }

  bool listened() const { return listener_ != nullptr; }
  ProbeListener* listener() const { return listener_; }
  void listen(ProbeListener* l) { listener_ = l; }

  void report(Femtos at, uint32_t v) {
    value_ = v;
    if (listener_) listener_->changed(*this, at, v);
  }
  void hold(Femtos at) {
    if (listener_) listener_->hold(*this, at);
  }
  void release() {
    if (listener_) listener_->release(*this);
  }

  // What the line shows, for a saved state: a listener attached after a load starts there.
  // Who listens is the run's, not the state's.
  template <class Archive>
  void state(Archive& a) {
    a(value_);
  }

  // The next probe on the board's list (in the order they were made), nullptr after the last.
  Probe* next() const { return next_; }

 private:
  Board& board_;
  const char* group_;
  const char* name_;
  unsigned width_;
  uint32_t value_;
  Femtos lookback_ = 0;
  ProbeListener* listener_ = nullptr;
  Probe* next_ = nullptr;
};

}  // namespace sim
