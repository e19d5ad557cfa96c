#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "capturing/h264.h"
#include "core/error.h"
#include "rtc/publish.h"
#include "rtc/whip.h"
#include "rtclib/whip/peer.h"

// Publishing to a WHIP endpoint: the WHIP client for signalling and the library's standard
// peer (ICE, DTLS-SRTP, loss repair) for the media.
namespace rtc {

struct WhipPublishSettings {
  WhipSettings Whip{};
  rtclib::whip::PeerSettings Peer{};
  // The endpoint's requests for a key picture are honoured at most this often.
  std::chrono::milliseconds KeyframeGap = std::chrono::seconds(1);
};

// One WHIP session. AddFrame runs on the stream's task; the peer's own tasks send.
class WhipConn : public capturing::Conn {
 public:
  WhipConn(std::shared_ptr<rtclib::whip::Peer> peer, std::unique_ptr<WhipClient> client,
           std::shared_ptr<KeyframeGate> gate);
  ~WhipConn() override;

  // Cuts the picture into RTP packets and queues them on the peer; the session's failure (consent
  // lost, a closed peer) or a full queue is returned.
  core::Status AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) override;
  // Closes the peer, then deletes the session resource (bounded by the WHIP settings'
  // DeleteTimeout); a refused DELETE is logged. Idempotent.
  core::Status Close() override;
  bool TakeKeyframeRequest() override;

  rtclib::whip::Peer& Peer() { return *peer_; }

 private:
  const std::shared_ptr<rtclib::whip::Peer> peer_;
  const std::unique_ptr<WhipClient> client_;
  const std::shared_ptr<KeyframeGate> gate_;
  std::once_flag closed_;
  std::vector<rtclib::rtp::RTP> packets_;  // reused by AddFrame; the stream's task only
};

struct WhipPublished {
  core::Result<std::shared_ptr<WhipConn>> Conn;
  // The wait the endpoint asked for before the next attempt (503 Retry-After).
  std::chrono::milliseconds RetryAfter{0};
};

// Opens a session: a peer with its candidates gathered, the offer POSTed to url (with the
// bearer token when not empty), the answer read, ICE and DTLS run. On every failure the peer
// is closed and a created session resource deleted.
WhipPublished PublishWhip(const std::string& url, const std::string& token,
                          const WhipPublishSettings& settings = {});

}  // namespace rtc
