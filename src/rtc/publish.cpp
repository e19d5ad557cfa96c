#include "rtc/publish.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/log.h"
#include "rtclib/media/format.h"
#include "rtclib/rtc/stream.h"
#include "rtclib/rtp/h264/h264.h"

namespace rtc {

namespace rr = rtclib::rtc;
namespace rp = rtclib::rtp;
namespace media = rtclib::media;

namespace {

constexpr size_t kPrefix = 4;  // the length prefix every stored NAL unit starts with
constexpr uint8_t kTypeMask = 0x1f;
constexpr uint8_t kTypeSEI = 6;

std::span<const uint8_t> unprefixed(const capturing::NalUnit& u) {
  std::span<const uint8_t> b(u);
  return b.size() >= kPrefix ? b.subspan(kPrefix) : b;
}

}  // namespace

void Packetize(const capturing::H264Header& header, const capturing::H264Picture& picture, std::vector<rp::RTP>& out) {
  out.clear();
  // The picture's time at 90 kHz, in signed 64 bits, cut to the 32-bit field.
  const auto time = rp::Time(uint64_t(picture.Pts * 90000 / 1000));

  // Every payload is copied once into one buffer of the picture, which all its packets share:
  // the encoder may reuse its own buffers as soon as AddFrame returns.
  struct piece {
    size_t at, len;
    bool key, codec;
  };
  std::vector<piece> pieces;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  size_t total = 0;
  for (const auto& u : picture.Payload) total += u.size() + 2 * (u.size() / rp::h264::kFragmentSize + 1);
  bytes->reserve(total + header.SPS.size() + header.PPS.size());

  auto whole = [&](std::span<const uint8_t> unit, bool key, bool codec) {
    size_t at = bytes->size();
    bytes->insert(bytes->end(), unit.begin(), unit.end());
    pieces.push_back({at, unit.size(), key, codec});
  };
  if (picture.KeyFrame) {
    for (const auto* ps : {&header.SPS, &header.PPS}) {
      auto unit = unprefixed(*ps);
      if (!unit.empty()) whole(unit, false, true);
    }
  }
  for (const auto& u : picture.Payload) {
    auto unit = unprefixed(u);
    if (unit.empty()) continue;
    uint8_t type = unit[0] & kTypeMask;
    if (type == kTypeSEI) continue;
    if (rp::h264::CodecData(type)) {
      whole(unit, false, true);
    } else if (unit.size() <= rp::h264::kFragmentSize) {
      // A unit that fits one packet goes as it is: a single FU-A with both start and end bits
      // is not allowed.
      whole(unit, picture.KeyFrame, false);
    } else {
      for (const auto& f : rp::h264::SplitFUA(unit)) {
        if (f.Payload.empty()) continue;
        size_t at = bytes->size();
        f.Pack(*bytes);
        pieces.push_back({at, bytes->size() - at, picture.KeyFrame, false});
      }
    }
  }

  std::shared_ptr<const std::vector<uint8_t>> held = bytes;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    rp::RTP r;
    r.Time = time;
    r.Payload = std::span<const uint8_t>(*held).subspan(p.at, p.len);
    r.Keyframe = p.key;
    r.CodecData = p.codec;
    r.Held = held;
    out.push_back(std::move(r));
  }
  if (!out.empty()) out.back().Mark = true;
}

media::Session CreateOffer(rr::PeerConn& peer) {
  media::Session s = media::NewSession(peer.ID());
  s.Media.push_back(peer.CreateMediaOffer("sendonly", "video", media::H264()));
  return s;
}

void KeyframeGate::Request() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (granted_ && now - last_ < gap_) return;
  granted_ = true;
  last_ = now;
  wanted_ = true;
}

bool KeyframeGate::Take() { return wanted_.exchange(false); }

media::Session Redacted(media::Session s) {
  auto redact = [](std::vector<media::Attr>& attrs) {
    for (auto& a : attrs) {
      if (a.Name == "ice-pwd") a.Value = "(hidden)";
      if (a.Name != "crypto") continue;
      // "<tag> <suite> inline:<key>[|...] [params]": the key goes.
      if (auto at = a.Value.find("inline:"); at != std::string::npos) {
        auto end = a.Value.find_first_of(" |;", at);
        a.Value.replace(at + 7, end == std::string::npos ? std::string::npos : end - at - 7, "(hidden)");
      }
    }
  };
  redact(s.Attributes);
  for (auto& m : s.Media) redact(m.Attributes);
  return s;
}

Conn::Conn(std::shared_ptr<rr::PeerConn> peer, media::Session local, media::Session remote,
           std::shared_ptr<rr::Sender> video, std::shared_ptr<KeyframeGate> gate)
    : peer_(std::move(peer)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      video_(std::move(video)),
      gate_(std::move(gate)) {}

Conn::~Conn() { (void)Close(); }

core::Status Conn::AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) {
  Packetize(header, picture, packets_);
  for (const auto& p : packets_) {
    if (auto st = video_->SendRTP(p); !st) return st;
  }
  return {};
}

core::Status Conn::Close() {
  (void)peer_->Close();
  peer_->Wait();
  return {};
}

bool Conn::TakeKeyframeRequest() { return gate_->Take(); }

core::Result<std::shared_ptr<Conn>> Publish(const std::string& url, const PublishSettings& settings) {
  core::Logf("Publish: {}", url);
  auto peer = rr::PeerConn::New(nullptr, rr::NewStream("stream"), nullptr, settings.Peer);
  peer->NewRecorder = settings.NewRecorder;
  auto fail = [&](core::Error e) -> core::Result<std::shared_ptr<Conn>> {
    (void)peer->Close();
    peer->Wait();
    return core::Fail(std::move(e));
  };
  // In place before the first packet can arrive.
  auto gate = std::make_shared<KeyframeGate>(settings.KeyframeGap);
  peer->KeyframeRequested = [gate](uint32_t) { gate->Request(); };
  // The peer's own fresh key: the offer announces it and the peer goes straight to
  // "established" once connected, without a DTLS handshake.
  if (auto st = peer->PresetKeys(); !st) return fail(st.error());

  auto offer = CreateOffer(*peer);
  auto answer = rr::Dial(*peer, url, settings.UserAgent.empty() ? config::UserAgent : settings.UserAgent, offer,
                         settings.Dial);
  if (!answer) return fail(answer.error());
  // The answer's keys and ICE password stay out of the log.
  core::Logf("Session: {}", media::Write(Redacted(*answer)));

  std::shared_ptr<rr::Sender> video;
  for (const auto& s : peer->Senders()) {
    if (s->Track && s->Track->Kind == rr::TrackKind::Video) video = s;
  }
  if (!video) return fail(core::Error("no video sender is negotiated"));
  return std::make_shared<Conn>(peer, std::move(offer), std::move(*answer), video, gate);
}

}  // namespace rtc
