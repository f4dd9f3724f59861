// The clock: local date and time to hundredths of a second.
#pragma once

#include <cstdint>

namespace kostep::platform {

struct DateTime {
  int year = 1970;  // e.g. 2026
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() const = 0;
  // Monotonic milliseconds, for deadlines (the lone-Esc wait).
  virtual int64_t MonotonicMs() const = 0;
  // Pauses the calling thread (the whole-file lock wait). A fake clock
  // only advances its monotonic time.
  virtual void SleepMs(int64_t ms) const;
};

// Local time of the system.
const Clock& SystemClock();

// A clock that reads a fixed, settable time (tests).
class FixedClock : public Clock {
 public:
  explicit FixedClock(DateTime t = {}) : t_(t) {}
  DateTime Now() const override { return t_; }
  int64_t MonotonicMs() const override { return ms_; }
  void Set(DateTime t) { t_ = t; }
  void AdvanceMs(int64_t ms) { ms_ += ms; }
  void SleepMs(int64_t ms) const override { ms_ += ms; }

 private:
  DateTime t_;
  mutable int64_t ms_ = 0;
};

}  // namespace kostep::platform
