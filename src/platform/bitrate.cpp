#include "platform/bitrate.h"

#include <algorithm>

#include "rtmp/conn.h"

namespace platform {

void AdaptiveBitrate::Update(capturing::Conn* conn, int64_t ts, int64_t nts) {
  auto* counters = dynamic_cast<rtmp::ByteCounters*>(conn);
  if (counters == nullptr) return;
  int64_t acked = counters->BytesAcked();
  int64_t sent = counters->BytesSent();
  if (acked != ack_) {
    acksize_ = acked - ack_;
    ack_ = acked;
    ackts_ = ts;
  }
  int64_t unack = sent - ack_;
  // Until the first acknowledgement, a server that announced a larger window than the assumed
  // step is not behind while less than that window is outstanding: nginx-rtmp acknowledges
  // every 5,000,000 bytes, and counting against 625,000 would take the bitrate to its minimum.
  int64_t step = acksize_;
  if (ack_ == 0) step = std::max(step, counters->AckWindow());
  int level = 0;
  if (unack > step || nts > kSlowMs) {
    level = -3;
  } else if (unack < int64_t(value_) * 125 && nts < kSlowMs) {
    level = 1;
  }
  if (level != level_) {
    level_ = level;
    levelts_ = ts;
  }
  if (ts - levelts_ < kHoldMs) return;
  levelts_ = ts;
  value_ = std::clamp(value_ + level_ * (max_ - min_) / 10, min_, max_);
}

}  // namespace platform
