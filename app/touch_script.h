#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/stm32f407.h"

namespace app {

// One press of a touch script, one line of it:
//   press X Y at-poll N hold-polls M        press-raw RX RY at-poll N hold-polls M
//   press X Y at-ms T hold-ms D             press-raw RX RY at-ms T hold-ms D
// X Y is a screen position (column, row), RX RY raw converter values. A press by polls is
// seen by M consecutive reads of the pen-down line (its port's input register), the first of
// them the Nth read since reset; a press by time lasts from board time T ms to T + D ms. '#' starts
// a comment.
struct TouchPress {
  enum class When : uint8_t { Poll, Time };
  int line = 0;
  bool raw = false;
  int x = 0, y = 0;
  When when = When::Poll;
  uint64_t atPoll = 0, holdPolls = 0;
  double atMs = 0, holdMs = 0;
};

struct TouchScriptError : std::runtime_error {
  TouchScriptError(int line, const std::string& what) : std::runtime_error(what), line(line) {}
  int line;
};

// Throws TouchScriptError naming the first malformed line.
std::vector<TouchPress> parseTouchScript(const std::string& text);

// Plays a script on the board's touch panel. When presses overlap, the one begun last holds
// the panel and the end of an earlier one no longer releases it.
//
// Its state (the board's section "touch-script") is where the script stands; the presses
// themselves are the script's, read again by a board built from the same options.
class TouchPlayer : sim::Stm32f407Board::TouchScript {
 public:
  TouchPlayer(sim::Stm32f407Board& board, std::vector<TouchPress> presses);
  ~TouchPlayer();
  // Reads of the pen-down line since reset.
  uint64_t polls() const { return polls_; }

 private:
  struct Step {
    uint64_t poll;
    bool end;
    size_t press;
  };
  void polled();
  // A state's events name a press of this script: one past its end is none.
  void begin(uint64_t press) override;
  void end(uint64_t press) override;
  void state(sim::StateArchive& a) override;

  sim::Stm32f407Board& board_;
  std::vector<TouchPress> presses_;
  std::vector<Step> steps_;  // by poll, ends before beginnings at the same poll
  size_t next_ = 0;
  uint64_t polls_ = 0;
  size_t holder_ = SIZE_MAX;
};

}  // namespace app
