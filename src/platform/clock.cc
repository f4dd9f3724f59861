// The system clock: local date and time to hundredths, monotonic time.
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace kostep::platform {

// A zero or negative ms returns at once, so a caller may pass a remaining time that has already
// run out.
void Clock::SleepMs(int64_t ms) const {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

class SystemClockImpl : public Clock {
 public:
  DateTime Now() const override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    DateTime t;
    // tm_year counts from 1900 and tm_mon from 0: 126 and 0 become 2026 and 1.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second stays in its minute
    // Division truncates, so 999999999 ns gives 99 and never carries into the second.
    t.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
    return t;
  }
  int64_t MonotonicMs() const override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 5 s and 250900000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call, even when threads race to it.
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace kostep::platform
