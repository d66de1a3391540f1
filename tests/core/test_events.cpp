#include <gtest/gtest.h>

#include <string>

#include "sim/core/events.h"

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
