/*
 * Opens a WHIP publishing session and carries pictures over it. PublishWhip builds a peer whose
 * keyframe feedback feeds a shared gate, POSTs the peer's offer through WhipClient, keeps the
 * reply's STUN servers, then applies the answer and connects; any failure closes the peer and
 * deletes a created resource. WhipConn owns the peer, client and gate for the session, and its
 * Close stops media before deleting the resource. WhipSessions hands the STUN list one reply named
 * to the next Publish to the same URL.
 */
#include "rtc/whip_publish.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>

#include "core/log.h"
#include "rtclib/media/sdp.h"
#include "rtclib/rtp/h264/h264.h"

namespace rtc {

namespace media = rtclib::media;
namespace rw = rtclib::whip;

WhipConn::WhipConn(std::shared_ptr<rw::Peer> peer, std::unique_ptr<WhipClient> client,
                   std::shared_ptr<KeyframeGate> gate)
    : peer_(std::move(peer)), client_(std::move(client)), gate_(std::move(gate)) {}

WhipConn::~WhipConn() {
  (void)Close();
}

core::Status WhipConn::AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) {
  Packetize(header, picture, packets_);
  // A picture that yields no packets is neither sent nor counted, and is not an error.
  if (packets_.empty()) return {};
  if (auto st = peer_->SendPicture(packets_); !st) return st;
  pictures_++;
  if (picture.KeyFrame) keyPictures_++;
  return {};
}

core::Status WhipConn::Close() {
  std::call_once(closed_, [this] {
    peer_->Close();
    auto s = peer_->Stats();
    core::Logf(
        "WHIP: sent {} pictures ({} key) in {} packets; {} NACKs named {} packets, {} resent, {} no longer "
        "held; {} PLIs, {} FIRs",
        pictures_.load(), keyPictures_.load(), s.Packets, s.Nacks, s.NackedPackets, s.Retransmitted, s.NackMisses,
        s.PLIs, s.FIRs);
    // The media stopped first, so the server never sees packets for a deleted resource.
    if (auto st = client_->Delete(); !st) core::Logf("WHIP: {}", st.error().Text());
  });
  return {};
}

bool WhipConn::TakeKeyframeRequest() {
  return gate_->Take();
}

core::Result<std::string> StreamProfile(const capturing::H264Header& header, const std::string& fallback) {
  constexpr size_t kLengthPrefix = 4;
  if (header.SPS.empty()) return fallback;
  // The SPS is stored behind a 4-byte length prefix that is skipped before parsing; fewer bytes
  // than the prefix cannot hold an SPS.
  if (header.SPS.size() < kLengthPrefix) return core::Fail(rtclib::rtp::h264::ErrNotSPS);
  auto p = rtclib::rtp::h264::ProfileOfSPS(std::span(header.SPS).subspan(kLengthPrefix));
  if (!p) return core::Fail(p.error());
  return p->Hex();
}

WhipPublished PublishWhip(const std::string& url, const std::string& token,
                          const capturing::H264Header& header, const WhipPublishSettings& given) {
  core::Logf("Publish: {}", url);
  // A copy, so the profile read from the stream replaces the configured one without touching the
  // caller's settings.
  WhipPublishSettings settings = given;
  auto profile = StreamProfile(header, settings.Peer.ProfileLevelID);
  if (!profile) return {core::Fail(profile.error()), {}, {}};
  settings.Peer.ProfileLevelID = *profile;
  auto gate = std::make_shared<KeyframeGate>(settings.KeyframeGap);
  rw::Feedback feedback;
  // The peer's feedback only marks a request on the shared gate; WhipConn::TakeKeyframeRequest
  // later consumes it.
  feedback.KeyframeRequested = [gate] { gate->Request(); };
  auto peer = rw::Peer::New(settings.Peer, std::move(feedback));
  if (!peer) return {core::Fail(peer.error()), {}, {}};
  auto client = std::make_unique<WhipClient>(url, token, settings.Whip);
  std::optional<std::vector<std::string>> stun;
  // Delete sends nothing unless Offer succeeded. stun is returned as it stands: still empty (no
  // value) when no reply came, the reply's list when a later step failed.
  auto fail = [&](core::Error e) -> WhipPublished {
    (*peer)->Close();
    if (auto st = client->Delete(); !st) core::Logf("WHIP: {}", st.error().Text());
    return {core::Fail(std::move(e)), client->RetryAfter(), stun};
  };

  auto answer = client->Offer(media::Write((*peer)->Offer()));
  if (!answer) return fail(answer.error());
  // A reply came, so the result carries a list from here on, even an empty one.
  stun.emplace();
  for (const auto& s : answer->Stun) {
    // stuns: is STUN over TLS, which gathering over UDP cannot ask.
    if (s.Secure || stun->size() >= settings.MaxStunServers) continue;
    // A host holding ':' is IPv6 and is bracketed: 2001:db8::1 with port 3478 gives
    // "[2001:db8::1]:3478", example.org gives "example.org:3478".
    stun->push_back(s.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.Host, s.Port)
                                                          : fmt::format("{}:{}", s.Host, s.Port));
  }
  // The answers of the endpoints in use are one session each; the bound is the parser's.
  auto remote = media::Parse(answer->Sdp);
  if (!remote) return fail(remote.error());
  if (auto st = (*peer)->SetAnswer(*remote); !st) return fail(st.error());
  if (auto st = (*peer)->Connect(); !st) return fail(st.error());
  return {std::make_shared<WhipConn>(*peer, std::move(client), gate), {}, stun};
}

WhipSessions::WhipSessions(WhipPublishSettings settings) : settings_(std::move(settings)) {}

WhipPublished WhipSessions::Publish(const std::string& url, const std::string& token,
                                    const capturing::H264Header& header) {
  WhipPublishSettings s = settings_;
  {
    std::lock_guard lock(mu_);
    // Only servers taught by the same endpoint are added, after the configured ones.
    if (url_ == url) s.Peer.ICE.STUNServers.insert(s.Peer.ICE.STUNServers.end(), stun_.begin(), stun_.end());
  }
  auto published = PublishWhip(url, token, header, s);
  // Memory changes only when a reply came, so a failure before any reply keeps the previous list;
  // an empty reply list clears it.
  if (published.StunServers) {
    std::lock_guard lock(mu_);
    if (*published.StunServers != stun_ && !published.StunServers->empty())
      core::Logf("WHIP: the endpoint names STUN servers {}; the next session gathers through them",
                 fmt::join(*published.StunServers, " "));
    url_ = url;
    stun_ = *published.StunServers;
  }
  return published;
}

}  // namespace rtc
