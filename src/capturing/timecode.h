#pragma once

#include <chrono>
#include <cstdint>

namespace capturing {

// A millisecond clock that starts at 0 when made and never goes backwards. Used by one
// task at a time.
class Timecode {
 public:
  using Clock = std::chrono::steady_clock;

  Timecode() : ts_(Clock::now()) {}
  explicit Timecode(Clock::time_point start) : ts_(start) {}

  int64_t GetTime() { return GetTimeAt(Clock::now()); }
  // The value at instant `now`; lets tests drive the clock.
  int64_t GetTimeAt(Clock::time_point now);

 private:
  Clock::time_point ts_;
  int64_t delta_ = 0;
  int64_t prev_ = 0;
};

inline Timecode NewTimecode() { return Timecode(); }

}  // namespace capturing
