#pragma once

#include <cstdint>

#include "capturing/capturing.h"

namespace platform {

// The encoder's bitrate while publishing over RTMP: steps down when sent bytes pile up
// unacknowledged or handing a picture over is slow, steps back up while the connection
// keeps up, always within [min, max]. A level must hold for 2 seconds before it acts.
class AdaptiveBitrate {
 public:
  // Bitrates in kbit/s; the start value is max.
  AdaptiveBitrate(int min, int max) : min_(min), max_(max), value_(max) {}

  // After each picture: `ts` is its stream time and `nts` how long AddFrame took, both in
  // milliseconds. Does nothing unless `conn` counts its bytes (RTMP).
  void Update(capturing::Conn* conn, int64_t ts, int64_t nts);
  int Bitrate() const { return value_; }

  static constexpr int64_t kHoldMs = 2000;
  static constexpr int64_t kSlowMs = 100;

 private:
  int min_, max_, value_;
  int64_t ack_ = 0;
  int64_t acksize_ = 625000;  // 5,000,000 bits
  int64_t ackts_ = 0;
  int level_ = 0;
  int64_t levelts_ = 0;
};

}  // namespace platform
