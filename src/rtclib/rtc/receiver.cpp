/*
 * Builds the feedback a peer sends about one remote source and maps that source's RTP time stamps
 * to wall-clock time. ServeSR feeds sender reports into the clock, and WallTime and Synced read
 * it, all under mu_. The feedback builders read only constant members and the atomic Bitrate, so
 * they take no lock and may run beside the clock's users.
 */
#include "rtclib/rtc/receiver.h"

#include "rtclib/rtp/pli.h"
#include "rtclib/rtp/rr.h"
#include "rtclib/rtp/tmmbr.h"

namespace rtclib::rtc {

Receiver::Receiver(rtp::Session& session, std::shared_ptr<rtp::Source> local,
                   std::shared_ptr<rtp::Source> remote, std::shared_ptr<rtc::Track> track, rtc::Format format)
    : Session(&session),
      Local(std::move(local)),
      Remote(std::move(remote)),
      Track(std::move(track)),
      Format(std::move(format)),
      clock_(Format.ClockRate) {}

void Receiver::ServeSR(const rtp::SR& report) {
  std::lock_guard lock(mu_);
  clock_.Sync(report.NTPTime, report.Time);
}

rtp::Clock::WallTime Receiver::WallTime(rtp::Time t) {
  std::lock_guard lock(mu_);
  auto d = clock_.Duration(t);
  return clock_.Src() + std::chrono::duration_cast<rtp::Clock::WallTime::duration>(d);
}

bool Receiver::Synced() const {
  std::lock_guard lock(mu_);
  return clock_.Synced();
}

rtp::RTCP Receiver::PLI() const {
  rtp::RTCP r;
  r.Type = rtp::TypePSFB;
  r.Flags = rtp::FormatPLI;
  r.SSRC = Local->SSRC;
  // The remote SSRC is copied into the closure when the packet is built, so packing later does not
  // go back to Remote.
  r.PayloadFunc = [media = Remote->SSRC](std::vector<uint8_t>& buf) { rtp::PLI{media}.Pack(buf); };
  return r;
}

rtp::RTCP Receiver::TMMBR() const {
  rtp::TMMBR body;
  // A negative Bitrate is clamped to zero before the unsigned conversion, so -1 is requested as 0
  // bits per second, not as a huge rate.
  body.Entries.push_back(rtp::TMMBRFCI{Remote->SSRC, uint64_t(std::max<int64_t>(Bitrate.load(), 0)), 0});
  rtp::RTCP r;
  r.Type = rtp::TypeRTPFB;
  r.Flags = rtp::FormatTMMBR;
  r.SSRC = Local->SSRC;
  r.PayloadFunc = [body = std::move(body)](std::vector<uint8_t>& buf) { body.Pack(buf); };
  return r;
}

rtp::RTCP Receiver::RR(std::vector<rtp::RTCP> list) const {
  rtp::RTCP r;
  r.Type = rtp::TypeRR;
  r.SSRC = Local->SSRC;
  // The report carries no report blocks; the packets in list ride behind it as one compound
  // packet.
  r.PayloadFunc = [](std::vector<uint8_t>& buf) { rtp::RR{}.Pack(buf); };
  r.Compound = std::move(list);
  return r;
}

}  // namespace rtclib::rtc
