#include <algorithm>

#include "core/bytes.h"
#include "rtclib/encoding/wrtc/wrtc.h"
#include "rtclib/rtp/serial.h"

namespace rtclib::encoding::wrtc {

namespace {
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kNRIMask = 0x60;
constexpr uint8_t kSTAPA = 24;
constexpr uint8_t kFUA = 28;
constexpr uint8_t kFUStart = 0x80;
constexpr uint8_t kFUEnd = 0x40;
constexpr size_t kFUHeadLen = 2;  // indicator and FU header
constexpr size_t kSTAPSizeLen = 2;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
}  // namespace

void H264Depacketizer::Push(const rtp::RTP& p) {
  // A picture ends when the next one begins, not at its mark: the marked packet may come
  // before others of the same picture.
  if (emitted_ && !rtp::TimeLess(lastEmitted_, p.Time)) {
    latePackets_++;  // of a picture already written
    return;
  }
  if (havePicture_ && p.Time != time_) emitPicture();
  havePicture_ = true;
  time_ = p.Time;
  auto payload = p.Payload;
  if (p.Padding && !payload.empty()) {
    size_t pad = payload.back();
    payload = payload.first(pad <= payload.size() ? payload.size() - pad : 0);
  }
  pieces_.push_back(Piece{uint16_t(p.Seq), std::vector<uint8_t>(payload.begin(), payload.end())});
}

void H264Depacketizer::Finish() {
  if (havePicture_) emitPicture();
}

void H264Depacketizer::emitUnit(std::span<const uint8_t> nal) {
  if (nal.empty()) return;
  out_.insert(out_.end(), std::begin(kStartCode), std::end(kStartCode));
  out_.insert(out_.end(), nal.begin(), nal.end());
}

void H264Depacketizer::emitPicture() {
  havePicture_ = false;
  emitted_ = true;
  lastEmitted_ = time_;
  // Sequence order within the picture, counted from half the number space before its first
  // packet: a total order even for a recording whose numbers jump about. A repeated packet
  // counts once.
  if (!pieces_.empty()) {
    const uint16_t base = uint16_t(pieces_.front().Seq - 0x8000);
    auto key = [base](const Piece& p) { return uint16_t(p.Seq - base); };
    std::sort(pieces_.begin(), pieces_.end(),
              [&](const Piece& a, const Piece& b) { return key(a) < key(b); });
  }
  pieces_.erase(std::unique(pieces_.begin(), pieces_.end(),
                            [](const Piece& a, const Piece& b) { return a.Seq == b.Seq; }),
                pieces_.end());
  size_t before = out_.size();
  std::vector<uint8_t> unit;  // the fragmented unit being joined
  bool joining = false;
  bool skipping = false;  // inside a unit already counted as lost
  uint16_t prevSeq = 0;
  for (const auto& piece : pieces_) {
    std::span<const uint8_t> pl(piece.Payload);
    bool follows = joining && uint16_t(prevSeq + 1) == piece.Seq;
    prevSeq = piece.Seq;
    if (pl.empty()) continue;
    uint8_t type = pl[0] & kTypeMask;
    if (type != kFUA) {
      if (joining) lostUnits_++;  // the end fragment went missing
      joining = skipping = false;
    }
    if (type >= 1 && type <= 23) {
      emitUnit(pl);
    } else if (type == kSTAPA) {
      auto rest = pl.subspan(1);
      while (rest.size() >= kSTAPSizeLen) {
        size_t n = core::U16(rest);
        rest = rest.subspan(kSTAPSizeLen);
        if (n > rest.size()) break;
        emitUnit(rest.first(n));
        rest = rest.subspan(n);
      }
    } else if (type == kFUA) {
      if (pl.size() < kFUHeadLen) continue;
      uint8_t fu = pl[1];
      auto data = pl.subspan(kFUHeadLen);
      if (fu & kFUStart) {
        if (joining) lostUnits_++;
        skipping = false;
        unit.assign(1, uint8_t((pl[0] & kNRIMask) | (fu & kTypeMask)));
        unit.insert(unit.end(), data.begin(), data.end());
        joining = true;
      } else if (follows) {
        unit.insert(unit.end(), data.begin(), data.end());
      } else {
        // A fragment without the one before it: the unit is lost, and counted once.
        if (!skipping) lostUnits_++;
        joining = false;
        skipping = !(fu & kFUEnd);
        continue;
      }
      if (fu & kFUEnd) {
        emitUnit(unit);
        joining = false;
      }
    }
  }
  if (joining) lostUnits_++;
  pieces_.clear();
  if (out_.size() > before) pictures_++;
}

}  // namespace rtclib::encoding::wrtc
