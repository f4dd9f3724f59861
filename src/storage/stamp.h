// Standard date (days since 28 December 1800, Gregorian; 1 January 1801 is
// 4) and standard time (hundredths of a second since midnight, plus 1), as
// the data file's change stamp stores them.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace kostep::storage {

uint32_t StandardDate(int year, int month, int day);
uint32_t StandardDate(const platform::DateTime& t);
uint32_t StandardTime(const platform::DateTime& t);
// Back to a calendar date and clock time (date 0 and time 0 give the
// earliest values; out-of-range times are clamped into the day).
platform::DateTime FromStandard(uint32_t date, uint32_t time);

}  // namespace kostep::storage
