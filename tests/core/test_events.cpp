#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "sim/core/events.h"
#include "sim/core/state.h"
#include "stm32f4xx.h"

TEST(EventQueue, RunsInTimeOrderThenSchedulingOrderAndHonoursCancel) {
  sim::EventQueue q;
  std::string log;
  q.schedule(20, [&] { log += "c"; });
  q.schedule(10, [&] { log += "a"; });
  auto dropped = q.schedule(15, [&] { log += "x"; });
  q.schedule(10, [&] { log += "b"; });
  q.cancel(dropped);
  EXPECT_EQ(q.nextTime(), 10u);
  EXPECT_FALSE(q.runOneDue(9));
  // The limit of 19 takes in the cancelled event at 15, so its missing "x" proves the cancel,
  // while "c" at 20 stays queued.
  while (q.runOneDue(19)) {
  }
  EXPECT_EQ(log, "ab");
  // An event may schedule another for the same time: it runs after the ones already queued.
  q.schedule(20, [&] { log += "d"; });
  while (q.runOneDue(20)) {
  }
  EXPECT_EQ(log, "abcd");
  EXPECT_TRUE(q.empty());
}

// A callback scheduled aside is passed over by a device's polling advance (the next time it
// sees), runs in time order with the rest, and leaves the count of those waiting with it
// when it runs, when it is cancelled and across a load of the queue.
TEST(EventQueue, CallbacksAsideArePassedOverByPollsOnly) {
  sim::EventQueue q;
  std::string log;
  q.scheduleAside(5, [&] { log += "s"; });
  auto dropped = q.scheduleAside(7, [&] { log += "x"; });
  q.schedule(12, [&] { log += "d"; });
  EXPECT_EQ(q.nextTime(), 5u);
  EXPECT_EQ(q.nextTimePolled(), 12u);
  q.cancel(dropped);
  EXPECT_EQ(q.nextTimePolled(), 12u);
  // A poll that runs the clock to 12: both are due there, in time order.
  while (q.runOneDue(12)) {
  }
  EXPECT_EQ(log, "sd");
  EXPECT_EQ(q.nextTimePolled(), sim::EventQueue::kNever);

  q.scheduleAside(30, [&] { log += "t"; });
  sim::StateArchive saved = sim::StateArchive::saving();
  q.state(saved);
  sim::StateArchive in = sim::StateArchive::loading(saved.saved().data(), saved.saved().size(), 1);
  q.state(in);  // this run's own callbacks stay
  EXPECT_EQ(q.nextTime(), 30u);
  EXPECT_EQ(q.nextTimePolled(), sim::EventQueue::kNever);
  q.schedule(40, [&] { log += "e"; });
  EXPECT_EQ(q.nextTimePolled(), 40u);
  while (q.runOneDue(40)) {
  }
  EXPECT_EQ(log, "sdte");
  EXPECT_EQ(q.nextTimePolled(), sim::EventQueue::kNever);
}

class WaitTest : public BoardTest {};

TEST_F(WaitTest, WaitForEventRunsTimeToTheNextEventOrStopsWhenNoneWillCome) {
  bool ran = false;
  board().events().schedule(board().now() + 5 * sim::kFsPerMicro, [&] { ran = true; });
  sim::Femtos before = board().now();
  platform_wait_for_event();
  EXPECT_TRUE(ran);
  // Exact equality: the clock stops on the event's own time, with no cycles added for the wait.
  EXPECT_EQ(board().now() - before, 5 * sim::kFsPerMicro);
  try {
    // The one scheduled event has already run, so this wait must throw.
    platform_wait_for_event();
    FAIL() << "a wait with nothing to wait for returned";
  } catch (const sim::Stopped& s) {
    EXPECT_EQ(s.kind, sim::StopKind::NothingToWaitFor);
  }
}
