// Board time against real time, with a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fake_wall.h"
#include "app/pacer.h"

namespace {

using namespace std::chrono_literals;

constexpr sim::Femtos kMs = sim::kFsPerMilli;

enum class Sleeps { Never, Some, EveryTick };

struct Case {
  const char* what;
  sim::Femtos step;               // board time per step of the run
  std::chrono::nanoseconds cost;  // real time the PC needs for one step
  Sleeps sleeps;
};

TEST(Pacer, BoardTimeNeverRunsAheadOfRealTime) {
  const Case cases[] = {
      // Leads under the slack are let through, so not every tick sleeps.
      {"board much faster than real time, small steps", 100 * sim::kFsPerMicro, 1us, Sleeps::Some},
      {"board faster, steps longer than the slack", 7 * kMs, 1ms, Sleeps::EveryTick},
      {"board slower than real time", kMs, 2ms, Sleeps::Never},
  };
  for (const auto& c : cases) {
    sim::Board board;
    FakeWall wall;
    // Neither clock starts at zero: only what passes after start() counts.
    board.advanceTo(5000 * kMs);
    wall.pass(100s);
    sim::Femtos boardStart = board.now();
    auto wallStart = wall.now();
    auto lead = [&] {
      return std::chrono::nanoseconds((board.now() - boardStart) / 1'000'000) -
             (wall.now() - wallStart);
    };
    int ticks = 0;
    app::Pacer pacer(
        board, kMs,
        [&] {
          ++ticks;
          EXPECT_LE(lead(), app::Pacer::kSlack) << c.what << " at tick " << ticks;
        },
        wall);
    pacer.start();
    while (board.now() - boardStart < 2000 * kMs) {
      board.advanceTo(board.now() + c.step);
      wall.pass(c.cost);
      board.service();
    }
    EXPECT_GE(ticks, int(2000 * kMs / std::max(c.step, kMs)) - 1) << c.what;
    EXPECT_LE(lead(), app::Pacer::kSlack + std::chrono::nanoseconds(c.step / 1'000'000)) << c.what;
    switch (c.sleeps) {
      case Sleeps::Never:
        EXPECT_EQ(wall.sleeps, 0) << c.what;
        break;
      case Sleeps::Some:
        EXPECT_GT(wall.sleeps, 0) << c.what;
        EXPECT_LT(wall.sleeps, ticks / 2) << c.what;
        break;
      case Sleeps::EveryTick:
        EXPECT_EQ(wall.sleeps, ticks) << c.what;
        break;
    }
  }
}

TEST(Pacer, StopsTickingWhenDestroyed) {
  sim::Board board;
  FakeWall wall;
  int ticks = 0;
  auto pacer = std::make_unique<app::Pacer>(
      board, kMs, [&] { ++ticks; }, wall);
  pacer->start();
  board.advanceTo(board.now() + kMs);
  board.service();
  EXPECT_EQ(ticks, 1);
  pacer.reset();
  board.advanceTo(board.now() + 10 * kMs);
  board.service();
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(board.events().empty());
}

}  // namespace
