#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "rtclib/cc/estimator.h"

namespace rtclib::cc {

// Thresholds and pace of the controller; tests shrink or sharpen them.
struct ControllerSettings {
  // Backlog delay above which the link is overused: the rate goes down. The delay of a
  // picture's last byte includes its own time on the wire (a 40 ms picture interval on a busy
  // link), so the thresholds sit above that.
  std::chrono::milliseconds Overuse{160};
  // Backlog delay below which the link has room: the rate may go up.
  std::chrono::milliseconds Underuse{80};
  // Backlog delay above which pictures are held back whatever the rate; released below half.
  std::chrono::milliseconds HoldAbove{400};
  // After a decrease the queue needs time to drain before the next one means anything.
  std::chrono::milliseconds DecreaseGap{500};
  // On overuse the rate goes to this fraction of what the link delivered.
  double Backoff = 0.85;
  // Growth per second while the link has room (multiplicative).
  double Growth = 0.15;
  // An increase never goes past this multiple of the delivered rate: a rate never tried is
  // approached, not jumped to.
  double Headroom = 1.5;
  // The window over which the delivered rate is measured.
  std::chrono::milliseconds Window{1000};
  // Transport-wide feedback: a rise of the one-way delay by this much within one feedback is
  // overuse.
  std::chrono::milliseconds DelayRise{25};
  // Loss above this fraction lowers the rate by half the loss (receiver reports).
  double LossHigh = 0.10;
};

// The estimator of one session: delay-based on the sender's backlog (reliable transports) and
// on transport-wide feedback (UDP), loss-based on receiver reports, capped by REMB, always inside
// the limits.
class Controller : public Estimator {
 public:
  explicit Controller(Limits limits, ControllerSettings settings = {});

  void OnPacketSent(const SentPacket& p) override;
  void OnBacklog(const Backlog& b) override;
  void OnLossReport(const LossReport& r) override;
  void OnRemoteCap(Clock::time_point at, int64_t bitrate) override;
  void OnTransportFeedback(const TransportFeedback& f) override;
  void OnTick(Clock::time_point now) override;
  Target Current() const override;

  // What the link delivered over the last window, bits per second (0 before a full window).
  int64_t Delivered() const { return delivered_; }
  std::optional<std::chrono::microseconds> RTT() const { return rtt_; }

 private:
  void decrease(Clock::time_point at, int64_t to);
  void grow(Clock::time_point now);
  int64_t clamp(int64_t r) const;

  const Limits limits_;
  const ControllerSettings settings_;
  int64_t rate_;
  int64_t delivered_ = 0;
  std::optional<int64_t> cap_;
  bool hold_ = false;
  std::optional<Clock::time_point> lastDecrease_, lastGrow_, lastSignal_;
  std::optional<std::chrono::microseconds> rtt_;

  struct written {
    Clock::time_point at;
    size_t bytes;
  };
  std::deque<written> written_;  // within Window
  size_t windowBytes_ = 0;
  std::optional<Clock::time_point> firstSample_;

  struct sent {
    Clock::time_point at;
    size_t size;
  };
  std::map<uint16_t, sent> sent_;  // by transport-wide sequence number, bounded
};

}  // namespace rtclib::cc
