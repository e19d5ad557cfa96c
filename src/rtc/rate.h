#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "rtclib/cc/controller.h"
#include "rtclib/rtp/rtcp.h"

namespace rtc {

// What the media server last reported about our video, for the log and the tests.
struct ReceptionStats {
  uint64_t Reports = 0;  // report blocks about our source
  double FractionLost = 0;
  uint32_t Jitter = 0;
  std::optional<std::chrono::microseconds> RTT;
  std::optional<int64_t> Cap;  // REMB, bit/s
};

// The rate control of one session: the controller fed from the media server's RTCP (on the
// peer's reader) and from the peer's backlog (on the stream's task), behind one lock.
class RateControl {
 public:
  RateControl(rtclib::cc::Limits limits, rtclib::cc::ControllerSettings settings);

  // Reports about other sources than ours are not ours to act on.
  void SetSource(uint32_t ssrc) { ssrc_ = ssrc; }
  // One received RTCP packet (not a compound): report blocks, REMB, transport-wide feedback.
  void OnRTCP(const rtclib::rtp::RTCP& p);
  // The backlog before a picture: the target for it.
  rtclib::cc::Target Update(const rtclib::cc::Backlog& b);
  rtclib::cc::Target Current() const;
  ReceptionStats Stats() const;

 private:
  std::atomic<uint32_t> ssrc_{0};
  mutable std::mutex mu_;
  rtclib::cc::Controller controller_;  // guarded by mu_
  ReceptionStats stats_;               // guarded by mu_
};

}  // namespace rtc
