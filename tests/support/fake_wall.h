#pragma once
// Real time that moves only when the test or a sleep moves it.
#include <algorithm>
#include <chrono>

#include "app/pacer.h"

class FakeWall : public app::WallClock {
 public:
  std::chrono::nanoseconds now() override { return now_; }
  void sleepUntil(std::chrono::nanoseconds t) override {
    ++sleeps;
    now_ = std::max(now_, t);
  }
  void pass(std::chrono::nanoseconds d) { now_ += d; }

  int sleeps = 0;

 private:
  std::chrono::nanoseconds now_{};
};
