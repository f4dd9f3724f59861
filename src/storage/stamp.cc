// Standard date and time conversions.
#include "storage/stamp.h"

namespace kostep::storage {

namespace {

// Days since 1 March of year 0 of the proleptic Gregorian calendar
// (the usual civil-day arithmetic with the year starting in March).
int64_t CivilDays(int64_t y, int m, int d) {
  // January and February count as months of the previous year, so a leap day falls at the year's
  // end and shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 here: 28 December gives (153 * 9 + 2) / 5 + 27 = 302 days after 1 March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

const int64_t kEpoch = CivilDays(1800, 12, 28);

}  // namespace

uint32_t StandardDate(int year, int month, int day) {
  const int64_t days = CivilDays(year, month, day) - kEpoch;
  // A date before the epoch gives 0, the same as the epoch day itself.
  return days < 0 ? 0 : static_cast<uint32_t>(days);
}

uint32_t StandardDate(const platform::DateTime& t) { return StandardDate(t.year, t.month, t.day); }

uint32_t StandardTime(const platform::DateTime& t) {
  return static_cast<uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths + 1);
}

platform::DateTime FromStandard(uint32_t date, uint32_t time) {
  platform::DateTime r;
  // Inverse of CivilDays.
  const int64_t z = static_cast<int64_t>(date) + kEpoch;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing; the last term keeps day 146096 in year 399 instead of
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  r.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  r.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the January and February shift, so the month must be set first.
  r.year = static_cast<int>(yoe + era * 400 + (r.month <= 2));
  int64_t h = time == 0 ? 0 : time - 1;
  // 8639999 is 23:59:59.99, the last hundredth of the day.
  if (h > 8639999) h = 8639999;
  r.hundredths = static_cast<int>(h % 100);
  h /= 100;
  r.second = static_cast<int>(h % 60);
  h /= 60;
  r.minute = static_cast<int>(h % 60);
  r.hour = static_cast<int>(h / 60);
  return r;
}

}  // namespace kostep::storage
