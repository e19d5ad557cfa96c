#include "rtclib/rtc/backlog.h"

#include <algorithm>

namespace rtclib::rtc {

namespace {

// What a queued packet is taken to weigh before it is packed: a video packet's usual size.
constexpr size_t kQueuedPacketBytes = 1200;
// Writes remembered: a stalled connection must not grow them without bound.
constexpr size_t kMaxWrites = 4096;

}  // namespace

void BacklogMeter::Wrote(uint64_t end, Clock::time_point oldest) {
  std::lock_guard lock(mu_);
  if (writes_.size() >= kMaxWrites) writes_.pop_front();
  writes_.push_back({end, oldest});
}

void BacklogMeter::Reset() {
  std::lock_guard lock(mu_);
  writes_.clear();
  acked_ = 0;
}

cc::Backlog BacklogMeter::Sample(Clock::time_point now, uint64_t written, std::optional<size_t> unacked,
                                 std::optional<Clock::time_point> queued, size_t queuedPackets) {
  std::lock_guard lock(mu_);
  const uint64_t inFlight = std::min<uint64_t>(unacked.value_or(0), written);
  const uint64_t acked = written - inFlight;
  while (!writes_.empty() && writes_.front().end <= acked) writes_.pop_front();

  cc::Backlog b;
  b.At = now;
  b.Bytes = size_t(inFlight) + queuedPackets * kQueuedPacketBytes;
  b.Written = size_t(acked >= acked_ ? acked - acked_ : 0);
  acked_ = acked;
  std::optional<Clock::time_point> oldest = queued;
  if (!writes_.empty()) oldest = writes_.front().oldest;
  if (oldest && now > *oldest) b.Delay = std::chrono::duration_cast<std::chrono::microseconds>(now - *oldest);
  return b;
}

}  // namespace rtclib::rtc
