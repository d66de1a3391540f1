/*
 * Drives the event queue by hand with plain integer times, then checks through the board that a
 * wait moves the clock to the next event.
 */
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "sim/core/events.h"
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
