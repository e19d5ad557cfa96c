#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rtclib/rtp/rtp.h"

namespace rtclib::rtp {

// Maps a remote stream's 32-bit RTP time stamps to the time elapsed since its first one and,
// once a sender report has tied them together, to the sender's wall-clock time. Not locked:
// its owner serialises access.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  Clock() = default;
  explicit Clock(int rate) : rate_(rate) {}

  // Time since the first time stamp; the first call starts the clock and gives 0.
  std::chrono::nanoseconds Duration(Time t);
  // Ties time stamp t to the wall-clock time wall (a sender report's NTP and RTP times).
  void Sync(WallTime wall, Time t);
  // Duration of the newest time stamp seen; 0 before the first.
  std::chrono::nanoseconds Last() const;
  // The wall-clock time of the first time stamp; Src() + Duration(t) is the time of t.
  WallTime Src() const { return src_; }
  bool Synced() const { return synced_; }
  std::string String() const;

 private:
  std::chrono::nanoseconds elapsed(int64_t roc, Time t) const;

  int rate_ = 0;
  int64_t offset_ = 0;  // the first time stamp
  int64_t roc_ = 0;     // wraps of the 32-bit time stamp
  Time last_ = 0;
  bool started_ = false;
  WallTime src_{};
  bool synced_ = false;
};

}  // namespace rtclib::rtp
