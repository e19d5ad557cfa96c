#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "capturing/h264.h"
#include "core/error.h"
#include "rtc/rate.h"
#include "rtclib/media/sdp.h"
#include "rtclib/rtc/peer_conn.h"
#include "rtclib/rtp/rtp.h"

// The application's WebRTC publisher: one session per connection to the media server, fed with
// the encoder's pictures.
namespace rtc {

// Limits of a publish session; tests shrink them.
struct PublishSettings {
  rtclib::rtc::PeerSettings Peer{};
  rtclib::rtc::DialSettings Dial{};
  // A media server's requests for a key picture are honoured at most this often.
  std::chrono::milliseconds KeyframeGap = std::chrono::seconds(1);
  std::string UserAgent;  // empty: the program's
  // Recordings of what the peer receives (nothing, for a publisher that only sends).
  rtclib::rtc::NewRecorderFunc NewRecorder;
  // The order's range, kbit/s: the bitrate follows the link inside it. MaxBitrate 0: no rate
  // control (the encoder keeps the caller's rate).
  int MinBitrate = 0;
  int MaxBitrate = 0;
  rtclib::cc::ControllerSettings Control{};
  // Sender reports go out this often while pictures flow.
  std::chrono::milliseconds SenderReport = std::chrono::seconds(1);
};

// Requests for a key picture, let through at most once per gap. Request is called on the peer's
// reader, Take on the stream's task.
class KeyframeGate {
 public:
  explicit KeyframeGate(std::chrono::milliseconds gap) : gap_(gap) {}
  void Request();
  // True once per request let through.
  bool Take();

 private:
  const std::chrono::milliseconds gap_;
  std::atomic<bool> wanted_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  bool granted_ = false;                          // guarded by mu_
};

// One WebRTC session to a media server. AddFrame runs on the stream's task; the peer's own tasks
// write the packets.
class Conn : public capturing::Conn {
 public:
  Conn(std::shared_ptr<rtclib::rtc::PeerConn> peer, rtclib::media::Session local,
       rtclib::media::Session remote, std::shared_ptr<rtclib::rtc::Sender> video,
       std::shared_ptr<KeyframeGate> gate, std::shared_ptr<RateControl> rate = nullptr,
       std::chrono::milliseconds senderReport = std::chrono::seconds(1));
  ~Conn() override;

  // Cuts the picture into RTP packets and queues them on the peer; the first error (a full
  // queue: "channel overflow"; a closed peer; a lost connection) is returned and the rest of
  // the picture dropped. While the link's backlog is past its bound the picture is dropped
  // instead (no error while the peer is usable), and so is every picture after it up to the
  // next IDR picture.
  core::Status AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) override;
  // Closes the peer and waits for its tasks; always no error. Idempotent.
  core::Status Close() override;
  // True once after the media server asked for a key picture, at most once per KeyframeGap,
  // and once after pictures were dropped, when the link has room again.
  bool TakeKeyframeRequest() override;
  // The rate control's target, kbit/s; none without one.
  std::optional<int> TargetBitrate() override;
  uint64_t DroppedPictures() const { return dropped_; }
  const std::shared_ptr<RateControl>& Rate() const { return rate_; }

  rtclib::rtc::PeerConn& Peer() { return *peer_; }
  const rtclib::media::Session& Local() const { return local_; }
  const rtclib::media::Session& Remote() const { return remote_; }

 private:
  const std::shared_ptr<rtclib::rtc::PeerConn> peer_;
  const rtclib::media::Session local_, remote_;
  const std::shared_ptr<rtclib::rtc::Sender> video_;
  const std::shared_ptr<KeyframeGate> gate_;
  const std::shared_ptr<RateControl> rate_;
  const std::chrono::milliseconds senderReport_;
  // The stream's task only:
  std::vector<rtclib::rtp::RTP> packets_;  // reused by AddFrame
  bool holding_ = false;                   // the backlog is past its bound: pictures are dropped
  bool awaitingIDR_ = false;               // pictures were dropped: the next one sent must decode alone
  bool idrAsked_ = false;
  std::atomic<uint64_t> dropped_{0};
  // Sender reports: when the last went out, and the stream time of the first picture sent.
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> firstPicture_;
  void sendReport(std::chrono::steady_clock::time_point now, int64_t pts);
};

// Opens a session: a peer with a one-stream model and fresh SDES keys, the offer, the signalling
// exchange with url and the TCP connection to the answer's candidate. The peer is closed on
// every failure.
core::Result<std::shared_ptr<Conn>> Publish(const std::string& url, const PublishSettings& settings = {});

// Whether the picture holds an IDR slice: one that decodes without the pictures before it.
bool IsIDR(const capturing::H264Picture& picture);

// A description fit for the log: ICE passwords and SDES keys hidden.
rtclib::media::Session Redacted(rtclib::media::Session s);

// The offer of a peer: sendonly H.264 video.
rtclib::media::Session CreateOffer(rtclib::rtc::PeerConn& peer);

// The RTP packets of one picture, in order, with the picture's time at 90 kHz and the marker on
// the last: for a key picture the SPS and the PPS first, then every NAL unit but SEI, units up to
// the fragment size as one packet each and longer ones as FU-A fragments. Their payloads live in
// their own bytes. Replaces the contents of out.
void Packetize(const capturing::H264Header& header, const capturing::H264Picture& picture,
               std::vector<rtclib::rtp::RTP>& out);

}  // namespace rtc
