/*
 * Feeds one congestion controller from two threads under mu_. OnRTCP parses the report blocks of
 * an SR or RR, keeps only those about the SSRC given to SetSource, and passes REMB caps and
 * transport-wide feedback to the controller. It also records the latest figures for Stats. Update
 * hands the controller the backlog before each picture and returns its target; Current reads the
 * same target without feeding anything.
 */
#include "rtc/rate.h"

#include "rtclib/cc/feedback.h"
#include "rtclib/rtp/rr.h"
#include "rtclib/rtp/sr.h"

namespace rtc {

namespace rp = rtclib::rtp;
namespace cc = rtclib::cc;

RateControl::RateControl(cc::Limits limits, cc::ControllerSettings settings)
    : controller_(limits, settings) {}

void RateControl::OnRTCP(const rp::RTCP& packet) {
  // Both clocks are read once, before the lock, so every block of this packet is judged at the
  // same instant.
  const auto at = cc::Clock::now();
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  rp::RTCP p = packet;
  std::vector<rp::ReportBlock> blocks;
  if (p.Type == rp::TypeSR) {
    rp::SR sr;
    if (p.ParseSR(sr)) blocks = std::move(sr.Reports);
  } else if (p.Type == rp::TypeRR) {
    rp::RR rr;
    if (p.ParseRR(rr)) blocks = std::move(rr.Reports);
  }
  // Parsing happens outside the lock; only the controller and stats_ are touched under it.
  std::lock_guard lock(mu_);
  for (const auto& b : blocks) {
    if (b.SSRC != ssrc_.load()) continue;
    auto r = cc::FromReportBlock(b, wall, at);
    stats_.Reports++;
    stats_.FractionLost = r.FractionLost;
    stats_.Jitter = r.Jitter;
    // A block that yields no RTT keeps the one from an earlier report.
    if (r.RTT) stats_.RTT = r.RTT;
    controller_.OnLossReport(r);
  }
  // REMB arrives as payload-specific feedback; its cap is in bit/s, stored as it is and passed on
  // as a limit.
  if (p.Type == rp::TypePSFB && p.Flags == rp::FormatREMB) {
    if (auto m = p.ParseREMB()) {
      stats_.Cap = int64_t(m->BR);
      controller_.OnRemoteCap(at, int64_t(m->BR));
    }
  } else if (p.Type == rp::TypeRTPFB && p.Flags == rp::FormatTWCC) {
    if (auto m = p.ParseTWCC()) controller_.OnTransportFeedback(cc::FromTWCC(*m, at));
  }
}

// The backlog is applied first, so the target returned already accounts for it.
cc::Target RateControl::Update(const cc::Backlog& b) {
  std::lock_guard lock(mu_);
  controller_.OnBacklog(b);
  return controller_.Current();
}

cc::Target RateControl::Current() const {
  std::lock_guard lock(mu_);
  return controller_.Current();
}

ReceptionStats RateControl::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace rtc
