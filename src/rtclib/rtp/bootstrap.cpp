/*
 * Keeps the packets of recent H.264 pictures so that a receiver added later can start at a key
 * picture. Add parses each payload, opens a picture on the first packet after a marked one, stores
 * an owned copy and stamps picture-wide flags on the caller's packet; a marked key picture, or
 * going over kMaxPackets, triggers Truncate. Truncate keeps the newest key picture, what follows
 * it and up to two older parameter-set pictures, and Frames flattens what remains for replay.
 */
#include "rtclib/rtp/bootstrap.h"

#include <algorithm>
#include <cstring>

#include "rtclib/rtp/h264/h264.h"

namespace rtclib::rtp {

const core::Error ErrBootstrapOverflow("bootstrap overflow");

namespace {
// Parameter-set pictures kept in front of the newest key picture.
constexpr int kCodecDataBudget = 2;
}  // namespace

core::Status VideoBootstrap::Add(RTP& p) {
  auto pkt = h264::ParsePacket(p.Payload);
  // An unparsable payload is rejected before anything is stored, leaving p's flags as they were.
  if (!pkt) return core::Fail(pkt.error());
  if (!filling_) {
    samples_.emplace_back();
    filling_ = true;
  }
  auto& s = samples_.back();

  VideoSample::Held h;
  h.bytes.resize(p.Ext.size() + p.Payload.size());
  if (!p.Ext.empty()) std::memcpy(h.bytes.data(), p.Ext.data(), p.Ext.size());
  if (!p.Payload.empty()) std::memcpy(h.bytes.data() + p.Ext.size(), p.Payload.data(), p.Payload.size());
  h.packet = p;
  // The spans are repointed into the owned bytes, and Raw is cleared because it would still refer
  // to the datagram.
  h.packet.Ext = std::span<const uint8_t>(h.bytes).first(p.Ext.size());
  h.packet.Payload = std::span<const uint8_t>(h.bytes).subspan(p.Ext.size());
  h.packet.Raw = {};
  s.frames_.push_back(std::move(h));
  size_++;

  if (pkt->Has(h264::Keyframe)) s.KeyFrame = true;
  if (pkt->Has(h264::CodecData)) s.CodecData = true;
  // Flags accumulate over the picture: a packet gets what its picture has shown so far, so packets
  // before the key slice stay unflagged.
  p.Keyframe = s.frames_.back().packet.Keyframe = s.KeyFrame;
  p.CodecData = s.frames_.back().packet.CodecData = s.CodecData;

  if (p.Mark) {
    filling_ = false;
    if (s.KeyFrame) Truncate();
  }
  if (size_ > kMaxPackets) {
    Truncate();
    // Still over after truncating, as with no key picture held or a single key picture of more
    // than 1000 packets: everything is dropped.
    if (size_ > kMaxPackets) {
      Reset();
      return core::Fail(ErrBootstrapOverflow);
    }
  }
  return {};
}

void VideoBootstrap::Truncate() {
  int budget = kCodecDataBudget;
  size_t n = samples_.size();
  size_t key = n;
  // With pictures c, k, P, c, k (oldest first), the key is found at 4, then 3 and 0 are kept and
  // the non-codec key at 1 is skipped, leaving c, c, k.
  for (size_t i = n; i-- > 0;) {
    if (samples_[i].CodecData) budget--;
    if (samples_[i].KeyFrame) {
      key = i;
      break;
    }
  }
  if (key == n) return;

  std::vector<size_t> keep;  // older parameter-set pictures, newest first
  for (size_t i = key; i-- > 0 && budget > 0;) {
    const auto& s = samples_[i];
    // An older key picture carrying its own parameter sets ends the search.
    if (s.CodecData && s.KeyFrame) break;
    if (s.CodecData) {
      keep.push_back(i);
      budget--;
    }
  }
  std::vector<VideoSample> out;
  out.reserve(keep.size() + n - key);
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) out.push_back(std::move(samples_[*it]));
  for (size_t i = key; i < n; i++) out.push_back(std::move(samples_[i]));
  samples_ = std::move(out);
  size_ = 0;
  for (const auto& s : samples_) size_ += s.Size();
}

std::span<const RTP> VideoBootstrap::Frames() {
  buf_.clear();
  for (const auto& s : samples_)
    for (const auto& h : s.frames_) buf_.push_back(h.packet);
  return buf_;
}

void VideoBootstrap::Reset() {
  samples_.clear();
  filling_ = false;
  size_ = 0;
}

std::string VideoBootstrap::String() const {
  std::string out;
  for (const auto& s : samples_) {
    if (!out.empty()) out += '|';
    out += std::to_string(s.Size());
    if (s.KeyFrame) out += 'k';
    if (s.CodecData) out += 'c';
  }
  return out;
}

}  // namespace rtclib::rtp
