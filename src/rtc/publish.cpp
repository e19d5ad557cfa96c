#include "rtc/publish.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/log.h"
#include "rtclib/media/format.h"
#include "rtclib/rtc/stream.h"
#include "rtclib/rtp/h264/h264.h"
#include "rtclib/rtp/sr.h"

namespace rtc {

namespace rr = rtclib::rtc;
namespace rp = rtclib::rtp;
namespace media = rtclib::media;

namespace {

constexpr size_t kPrefix = 4;  // the length prefix every stored NAL unit starts with
constexpr uint8_t kTypeMask = 0x1f;
constexpr uint8_t kTypeSEI = 6;
constexpr uint8_t kTypeIDR = 5;

std::span<const uint8_t> unprefixed(const capturing::NalUnit& u) {
  std::span<const uint8_t> b(u);
  return b.size() >= kPrefix ? b.subspan(kPrefix) : b;
}

}  // namespace

void Packetize(const capturing::H264Header& header, const capturing::H264Picture& picture,
               std::vector<rp::RTP>& out) {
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

bool KeyframeGate::Take() {
  return wanted_.exchange(false);
}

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
           std::shared_ptr<rr::Sender> video, std::shared_ptr<KeyframeGate> gate,
           std::shared_ptr<RateControl> rate, std::chrono::milliseconds senderReport)
    : peer_(std::move(peer)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      video_(std::move(video)),
      gate_(std::move(gate)),
      rate_(std::move(rate)),
      senderReport_(senderReport) {}

Conn::~Conn() {
  (void)Close();
}

core::Status Conn::AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) {
  const auto now = std::chrono::steady_clock::now();
  if (rate_) {
    // Queueing behind a backlog past its bound only adds delay: a lower frame rate instead.
    const auto backlog = peer_->Backlog(now);
    const bool hold = rate_->Update(backlog).Hold;
    if (hold && !holding_) {
      peer_->Log.Printf("holding pictures: backlog {} ms", backlog.Delay.count() / 1000);
    }
    holding_ = hold;
    if (hold) {
      awaitingIDR_ = true;
      idrAsked_ = false;
    }
    // Behind a dropped picture only an IDR picture decodes.
    if (awaitingIDR_ && !hold && IsIDR(picture)) awaitingIDR_ = false;
    if (awaitingIDR_) {
      // Nothing goes to the peer now, so nothing else would tell that it is gone (liveness
      // closed it, or its connection failed): the stream must learn it to start again.
      if (auto st = peer_->Usable(); !st) return st;
      dropped_++;
      return {};
    }
  }
  Packetize(header, picture, packets_);
  for (const auto& p : packets_) {
    if (auto st = video_->SendRTP(p); !st) return st;
  }
  sendReport(now, picture.Pts);
  return {};
}

void Conn::sendReport(std::chrono::steady_clock::time_point now, int64_t pts) {
  if (!firstPicture_) firstPicture_.emplace(now, pts);
  if (lastReport_ && now - *lastReport_ < senderReport_) return;
  lastReport_ = now;
  // The RTP time of this instant: the picture's time moved on by how long ago, on the stream's
  // clock, it was taken; the stream's clock is tied to ours at the first picture.
  const auto sinceFirst =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - firstPicture_->first).count();
  const int64_t lateMs = std::max<int64_t>(firstPicture_->second + sinceFirst - pts, 0);
  const auto state = video_->Snapshot();
  rp::SR sr;
  sr.NTPTime = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The sender takes its offset back off: the report speaks of the times it sent.
  sr.Time = rp::Time(state.Last + rp::Time(uint64_t(lateMs) * 90) + state.Offset);
  if (auto r = video_->SR(sr)) (void)video_->Session->SendRTCP(&*r);
}

std::optional<int> Conn::TargetBitrate() {
  if (!rate_) return std::nullopt;
  return int(rate_->Current().Bitrate / 1000);
}

bool IsIDR(const capturing::H264Picture& picture) {
  for (const auto& u : picture.Payload) {
    auto unit = unprefixed(u);
    if (!unit.empty() && (unit[0] & kTypeMask) == kTypeIDR) return true;
  }
  return false;
}

core::Status Conn::Close() {
  (void)peer_->Close();
  peer_->Wait();
  return {};
}

bool Conn::TakeKeyframeRequest() {
  bool take = gate_->Take();
  // Asked once the link has room: a key picture made while holding would be dropped too.
  if (awaitingIDR_ && !holding_ && !idrAsked_) {
    idrAsked_ = true;
    take = true;
  }
  return take;
}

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

  std::shared_ptr<RateControl> rate;
  if (settings.MaxBitrate > 0) {
    const int64_t lo = int64_t(std::max(settings.MinBitrate, 1)) * 1000,
                  hi = int64_t(settings.MaxBitrate) * 1000;
    // The middle of the range: a link slower than that shows within a second, and a faster one
    // is reached without the bursts a start at the ceiling would send.
    rate = std::make_shared<RateControl>(
        rtclib::cc::Limits{std::min(lo, hi), hi, (std::min(lo, hi) + hi) / 2}, settings.Control);
    peer->FeedbackReceived = [rate](const rp::RTCP& p) { rate->OnRTCP(p); };
  }

  auto offer = CreateOffer(*peer);
  auto answer = rr::Dial(*peer, url, settings.UserAgent.empty() ? config::UserAgent : settings.UserAgent,
                         offer, settings.Dial);
  if (!answer) return fail(answer.error());
  // The answer's keys and ICE password stay out of the log.
  core::Logf("Session: {}", media::Write(Redacted(*answer)));

  std::shared_ptr<rr::Sender> video;
  for (const auto& s : peer->Senders()) {
    if (s->Track && s->Track->Kind == rr::TrackKind::Video) video = s;
  }
  if (!video) return fail(core::Error("no video sender is negotiated"));
  if (rate) rate->SetSource(video->Local->SSRC);
  return std::make_shared<Conn>(peer, std::move(offer), std::move(*answer), video, gate, rate,
                                settings.SenderReport);
}

}  // namespace rtc
