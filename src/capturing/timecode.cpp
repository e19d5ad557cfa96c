/*
 * Turns clock instants into milliseconds since the start, never below the last value returned.
 */
#include "capturing/timecode.h"

namespace capturing {

int64_t Timecode::GetTimeAt(Clock::time_point now) {
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - ts_).count() / 1000000;
  int64_t v = elapsed - delta_;
  // An earlier instant re-bases delta_ so later values continue from prev_.
  if (v < prev_) {
    delta_ = elapsed - prev_;
    v = prev_;
  }
  prev_ = v;
  return v;
}

}  // namespace capturing
