#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rtclib/rtc/format.h"
#include "rtclib/rtc/stream.h"
#include "rtclib/rtp/clock.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/session.h"
#include "rtclib/rtp/source.h"
#include "rtclib/rtp/sr.h"

namespace rtclib::rtc {

// One incoming remote source of a peer: the feedback we send about it and its clock.
class Receiver {
 public:
  static constexpr int64_t kInitialBitrate = 500000;

  // session (the peer's) must outlive the receiver.
  Receiver(rtp::Session& session, std::shared_ptr<rtp::Source> local, std::shared_ptr<rtp::Source> remote,
           std::shared_ptr<rtc::Track> track, rtc::Format format);

  rtp::Session* const Session;
  const std::shared_ptr<rtp::Source> Local;
  const std::shared_ptr<rtp::Source> Remote;
  const std::shared_ptr<rtc::Track> Track;
  const rtc::Format Format;
  std::atomic<uint64_t> MaxSeq{0};  // highest extended sequence number seen
  // The maximum rate we ask the sender for with TMMBR, in bits per second.
  std::atomic<int64_t> Bitrate{kInitialBitrate};

  // Ties the clock to the report's NTP and RTP times.
  void ServeSR(const rtp::SR& report);
  // Picture loss indication for the remote source.
  rtp::RTCP PLI() const;
  // A maximum bit rate request of Bitrate for the remote source.
  rtp::RTCP TMMBR() const;
  // An empty receiver report from the local source with list behind it.
  rtp::RTCP RR(std::vector<rtp::RTCP> list = {}) const;

  // The remote's time stamp t as the sender's wall-clock time (meaningful once synced).
  rtp::Clock::WallTime WallTime(rtp::Time t);
  bool Synced() const;

 private:
  // ServeSR runs on the receive task, WallTime wherever packets are handled.
  mutable std::mutex mu_;
  rtp::Clock clock_;  // guarded by mu_
};

}  // namespace rtclib::rtc
