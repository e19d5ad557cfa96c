#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "rtclib/cc/estimator.h"

namespace rtclib::rtc {

// How long what a peer sends waits before the other side has it: the peer's queue, the
// socket's unsent bytes and the bytes in flight. The serve task tells it what each write covered;
// any task samples it. Thread-safe.
class BacklogMeter {
 public:
  using Clock = cc::Clock;

  // A write ended at byte `end` of the connection (its running total) and held media handed
  // over at `oldest` at the earliest.
  void Wrote(uint64_t end, Clock::time_point oldest);
  // A new connection: its byte count starts again.
  void Reset();
  // written: the connection's running total; unacked: of those, the ones not yet acknowledged
  // (none: written counts as delivered); queued: the oldest hand-over still in the peer's queue
  // and how many packets wait there.
  cc::Backlog Sample(Clock::time_point now, uint64_t written, std::optional<size_t> unacked,
                     std::optional<Clock::time_point> queued, size_t queuedPackets);

 private:
  struct write {
    uint64_t end;
    Clock::time_point oldest;
  };
  std::mutex mu_;
  std::deque<write> writes_;  // guarded by mu_: not yet acknowledged, oldest first
  uint64_t acked_ = 0;        // guarded by mu_: at the last sample
};

}  // namespace rtclib::rtc
