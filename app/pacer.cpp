/*
 * Each tick is a board event that books the next one, so start() sets off a chain that runs on
 * until the destructor cancels the pending event. A tick turns the board time since the last
 * start() or resume() into a wall-clock due time, and sleeps until then if the lead is large
 * enough.
 */
#include "app/pacer.h"

#include <thread>

namespace app {

namespace {
class SteadyClock : public WallClock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleepUntil(std::chrono::nanoseconds t) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t)));
  }
};
}  // namespace

WallClock& WallClock::steady() {
  static SteadyClock clock;
  return clock;
}

Pacer::Pacer(sim::Board& board, sim::Femtos period, std::function<void()> onTick, WallClock& wall)
    : board_(board), period_(period), onTick_(std::move(onTick)), wall_(wall) {}

Pacer::~Pacer() {
  if (event_) board_.events().cancel(event_);
}

void Pacer::start() {
  wallStart_ = wall_.now();
  boardStart_ = board_.now();
  scheduleTick();
}

void Pacer::resume() {
  wallStart_ = wall_.now();
  // The two origins move together and the pending tick stays booked; calling start() here would
  // begin a second chain of ticks.
  boardStart_ = board_.now();
}

void Pacer::scheduleTick() {
  event_ = board_.events().schedule(board_.now() + period_, [this] { tick(); });
}

void Pacer::tick() {
  // Cleared first: this event is spent, and the destructor must not cancel its id.
  event_ = 0;
  auto due = wallStart_ + std::chrono::nanoseconds((board_.now() - boardStart_) /
                                                   (sim::kFsPerSecond / 1'000'000'000));
  // Example: 5 ms of board time in 2 ms of real time is a lead of 3 ms, above the 2 ms slack, so
  // it sleeps.
  if (due - wall_.now() > kSlack) wall_.sleepUntil(due);
  if (onTick_) onTick_();
  scheduleTick();
}

}  // namespace app
