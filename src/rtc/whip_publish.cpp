#include "rtc/whip_publish.h"

#include <fmt/format.h>

#include "core/log.h"
#include "rtclib/media/sdp.h"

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
  if (packets_.empty()) return {};
  return peer_->SendPicture(packets_);
}

core::Status WhipConn::Close() {
  std::call_once(closed_, [this] {
    peer_->Close();
    // The media stopped first, so the server never sees packets for a deleted resource.
    if (auto st = client_->Delete(); !st) core::Logf("WHIP: {}", st.error().Text());
  });
  return {};
}

bool WhipConn::TakeKeyframeRequest() {
  return gate_->Take();
}

WhipPublished PublishWhip(const std::string& url, const std::string& token,
                          const WhipPublishSettings& settings) {
  core::Logf("Publish: {}", url);
  auto gate = std::make_shared<KeyframeGate>(settings.KeyframeGap);
  rw::Feedback feedback;
  feedback.KeyframeRequested = [gate] { gate->Request(); };
  auto peer = rw::Peer::New(settings.Peer, std::move(feedback));
  if (!peer) return {core::Fail(peer.error()), {}};
  auto client = std::make_unique<WhipClient>(url, token, settings.Whip);
  auto fail = [&](core::Error e) -> WhipPublished {
    (*peer)->Close();
    if (auto st = client->Delete(); !st) core::Logf("WHIP: {}", st.error().Text());
    return {core::Fail(std::move(e)), client->RetryAfter()};
  };

  auto answer = client->Offer(media::Write((*peer)->Offer()));
  if (!answer) return fail(answer.error());
  // The answers of the endpoints in use are one session each; the bound is the parser's.
  auto remote = media::Parse(answer->Sdp);
  if (!remote) return fail(remote.error());
  if (auto st = (*peer)->SetAnswer(*remote); !st) return fail(st.error());
  if (auto st = (*peer)->Connect(); !st) return fail(st.error());
  return {std::make_shared<WhipConn>(*peer, std::move(client), gate), {}};
}

}  // namespace rtc
