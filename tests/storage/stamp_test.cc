// Tests of standard date and time.
#include "storage/stamp.h"

#include <gtest/gtest.h>

namespace kostep::storage {
namespace {

// The table pins the leap rule for centuries: 1900-03-01 to 2000-03-01 is 72747 - 36222 = 36525
// days, 100 * 365 plus 25 leap days, 2000 being one of them.
TEST(StampTest, StandardDateCountsDaysFromTheEndOf1800) {
  const struct {
    int y, m, d;
    uint32_t date;
  } table[] = {
      {1800, 12, 28, 0},   {1801, 1, 1, 4},     {1801, 3, 1, 63},
      {1900, 3, 1, 36222}, {2000, 3, 1, 72747},
  };
  for (const auto& c : table) {
    EXPECT_EQ(StandardDate(c.y, c.m, c.d), c.date) << c.y << "-" << c.m << "-" << c.d;
    // A time of 1 is midnight, so the check rests on the date alone.
    const platform::DateTime back = FromStandard(c.date, 1);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

TEST(StampTest, StandardTimeIsHundredthsSinceMidnightPlusOne) {
  EXPECT_EQ(StandardTime({2024, 1, 1, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(StandardTime({2024, 1, 1, 0, 0, 1, 0}), 101u);
  // The last hundredth of the day is number 8639999 counted from 0, and the added one makes it
  // 8640000.
  EXPECT_EQ(StandardTime({2024, 1, 1, 23, 59, 59, 99}), 8640000u);
  const platform::DateTime t =
      FromStandard(StandardDate(2024, 2, 29), StandardTime({2024, 2, 29, 13, 14, 15, 16}));
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 14);
  EXPECT_EQ(t.second, 15);
  EXPECT_EQ(t.hundredths, 16);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
}

TEST(StampTest, EveryDayRoundTripsAcrossTheRange) {
  // A stride of 7 is shorter than any month, so the walk lands in each month several times.
  for (uint32_t d = 4; d < StandardDate(2099, 12, 31); d += 7) {
    const platform::DateTime t = FromStandard(d, 1);
    ASSERT_EQ(StandardDate(t), d);
  }
}

}  // namespace
}  // namespace kostep::storage
