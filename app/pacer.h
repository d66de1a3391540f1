#pragma once
#include <chrono>
#include <functional>

#include "sim/core/board.h"

namespace app {

// Real time as the pacer sees it; tests put in a clock of their own.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::nanoseconds now() = 0;  // monotonic
  virtual void sleepUntil(std::chrono::nanoseconds t) = 0;
  static WallClock& steady();  // the machine's monotonic clock
};

// Keeps board time from running ahead of real time while something outside the board (a
// terminal, a window) watches it. A board event every `period` of board time compares the
// board time passed since start() with the real time passed and sleeps off any lead of more
// than kSlack; smaller leads are let through, so that a short period does not mean a sleep
// per tick. After pacing, each tick calls `onTick`. A board slower than real time is not
// hurried.
class Pacer {
 public:
  static constexpr std::chrono::nanoseconds kSlack = std::chrono::milliseconds(2);

  Pacer(sim::Board& board, sim::Femtos period, std::function<void()> onTick = {},
        WallClock& wall = WallClock::steady());
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void start();
  // Board time stood still (a debugger held the core): pacing goes on from here, instead of
  // running flat out to make up the real time that passed meanwhile.
  void resume();
  WallClock& wall() { return wall_; }

 private:
  void tick();
  void scheduleTick();

  sim::Board& board_;
  sim::Femtos period_;
  std::function<void()> onTick_;
  WallClock& wall_;
  std::chrono::nanoseconds wallStart_{};
  sim::Femtos boardStart_ = 0;
  sim::EventQueue::Id event_ = 0;
};

}  // namespace app
