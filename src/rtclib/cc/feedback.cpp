#include "rtclib/cc/feedback.h"

#include "rtclib/rtp/ntp.h"

namespace rtclib::cc {

uint32_t CompactNTP(rtp::WallTime t) {
  return uint32_t(rtp::NTPValue(t) >> 16);
}

LossReport FromReportBlock(const rtp::ReportBlock& b, rtp::WallTime now, Clock::time_point at) {
  LossReport r;
  r.At = at;
  r.FractionLost = b.FractionLost;
  r.Jitter = b.Jitter;
  // RTT = arrival - LSR - DLSR, in 1/65536 s and 32-bit wrap-around (RFC 3550 6.4.1). No
  // report echoed yet: LSR is 0.
  if (b.LastSR != 0) {
    const uint32_t delay = uint32_t(uint64_t(b.DelaySR.count()) * 65536 / 1000000000);
    const uint32_t rtt = CompactNTP(now) - b.LastSR - delay;
    // A reply older than a minute, or from the future, is a broken echo.
    if (rtt < 60u * 65536u) r.RTT = std::chrono::microseconds(uint64_t(rtt) * 1000000 / 65536);
  }
  return r;
}

TransportFeedback FromTWCC(const rtp::TWCC& t, Clock::time_point at) {
  TransportFeedback f;
  f.At = at;
  auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(t.RefTime);
  uint16_t seq = t.BaseSeq;
  for (const auto& s : t.PacketStatus) {
    PacketResult p;
    p.TransportSeq = seq++;
    if (s.Status == rtp::PacketStatus::SmallDelta || s.Status == rtp::PacketStatus::LargeDelta) {
      arrival += std::chrono::duration_cast<std::chrono::microseconds>(s.RecvDelta);
      p.Arrival = arrival;
    }
    f.Packets.push_back(p);
  }
  return f;
}

}  // namespace rtclib::cc
