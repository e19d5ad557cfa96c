#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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
  // The most STUN servers of a reply that later offers gather through; each costs a lookup and
  // a wait, and the reply comes from outside.
  size_t MaxStunServers = 4;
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
  // Closes the peer, logs what the session sent and repaired, then deletes the session resource
  // (bounded by the WHIP settings' DeleteTimeout); a refused DELETE is logged. Idempotent.
  core::Status Close() override;
  bool TakeKeyframeRequest() override;

  rtclib::whip::Peer& Peer() { return *peer_; }

 private:
  const std::shared_ptr<rtclib::whip::Peer> peer_;
  const std::unique_ptr<WhipClient> client_;
  const std::shared_ptr<KeyframeGate> gate_;
  std::once_flag closed_;
  std::vector<rtclib::rtp::RTP> packets_;  // reused by AddFrame; the stream's task only
  std::atomic<uint64_t> pictures_{0}, keyPictures_{0};
};

struct WhipPublished {
  core::Result<std::shared_ptr<WhipConn>> Conn;
  // The wait the endpoint asked for before the next attempt (503 Retry-After).
  std::chrono::milliseconds RetryAfter{0};
  // The STUN servers ("host:port", over UDP) the endpoint's reply named; none when no reply
  // came (a reply that names none gives an empty list).
  std::optional<std::vector<std::string>> StunServers;
};

// The profile-level-id of the stream whose header this is, read from its SPS (stored with its
// length prefix); `fallback` when the header has no SPS.
core::Result<std::string> StreamProfile(const capturing::H264Header& header, const std::string& fallback);

// Opens a session: a peer with its candidates gathered (server-reflexive ones through
// settings.Peer.ICE.STUNServers), the offer of the stream's profile POSTed to url (with the
// bearer token when not empty), the answer read, ICE and DTLS run. On every failure the peer
// is closed and a created session resource deleted.
WhipPublished PublishWhip(const std::string& url, const std::string& token,
                          const capturing::H264Header& header, const WhipPublishSettings& settings = {});

// The sessions of one stream, one after another. The offer goes out before the reply that names
// the endpoint's STUN servers, so each session gathers through the servers the previous reply
// of the same endpoint named: a session whose checks failed without server-reflexive
// candidates comes back with them.
class WhipSessions {
 public:
  explicit WhipSessions(WhipPublishSettings settings = {});
  // PublishWhip with what the last reply from `url` taught. Any task; one session at a time.
  WhipPublished Publish(const std::string& url, const std::string& token,
                        const capturing::H264Header& header);

 private:
  const WhipPublishSettings settings_;
  std::mutex mu_;
  std::string url_;                // guarded by mu_: the endpoint stun_ came from
  std::vector<std::string> stun_;  // guarded by mu_
};

}  // namespace rtc
