// Tests of the system clock's ranges and the fixed clock.
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace kostep::platform {
namespace {

// The real time cannot be known here, so each field is only held to its range.
TEST(ClockTest, SystemClockGivesAPlausibleLocalTime) {
  const DateTime t = SystemClock().Now();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.second >= 0 && t.second <= 59);
  EXPECT_TRUE(t.hundredths >= 0 && t.hundredths <= 99);
  const int64_t a = SystemClock().MonotonicMs();
  // Equal readings are allowed, since both calls may fall within the same millisecond.
  EXPECT_GE(SystemClock().MonotonicMs(), a);
}

// A new fixed clock starts at 0, so a single sleep gives exactly its own length.
TEST(ClockTest, FixedClockSleepsByAdvancingItsMonotonicTime) {
  FixedClock c;
  c.SleepMs(1000);
  EXPECT_EQ(c.MonotonicMs(), 1000);
}

}  // namespace
}  // namespace kostep::platform
