/*
 * Reads a recording laid out as blocks; each block head holds a 32-bit value, a type byte and a
 * 16-bit body length, followed by the body. Reader walks its buffer with NextBlock, which fails
 * for good after a truncated block. ReadHeader expects an info block with the magic value, version
 * and start time, then both session descriptions, and ReadPacket runs it first when needed. Packet
 * blocks store microseconds since the start in 32 bits, so the reader counts wraps to rebuild
 * later times.
 */
#include "core/bytes.h"
#include "rtclib/encoding/wrtc/wrtc.h"
#include "rtclib/rtp/ntp.h"

namespace rtclib::encoding::wrtc {

namespace {
constexpr size_t kValueOffset = 0;
constexpr size_t kTypeOffset = 4;
constexpr size_t kLengthOffset = 6;
constexpr size_t kInfoVersionOffset = 0;
constexpr size_t kInfoTimeOffset = 4;
constexpr size_t kNTPLen = 8;
// A packet value that drops by more than half the range counts as a wrap of the 32-bit count.
constexpr uint32_t kHalfRange = 0x80000000u;
}  // namespace

core::Result<Block> ParseBlock(std::span<const uint8_t> b) {
  if (b.size() < BlockHeadLen) return core::Fail(ErrTruncated);
  size_t n = core::U16(b.subspan(kLengthOffset));
  // Compares against the remaining size, so adding head and length cannot overflow.
  if (b.size() - BlockHeadLen < n) return core::Fail(ErrTruncated);
  Block out;
  out.Value = core::U32(b.subspan(kValueOffset));
  out.Type = b[kTypeOffset];
  out.Body = b.subspan(BlockHeadLen, n);
  return out;
}

core::Result<std::optional<Block>> Reader::NextBlock() {
  if (truncated_) return core::Fail(ErrTruncated);
  // Ending exactly at the buffer's end is a clean end, returned as an empty optional.
  if (off_ == data_.size()) return std::optional<Block>();
  auto b = ParseBlock(data_.subspan(off_));
  if (!b) {
    // Sticky: off_ was not advanced past the bad block, so every later call fails too.
    truncated_ = true;
    return core::Fail(b.error());
  }
  b->Offset = off_;
  off_ += BlockHeadLen + b->Body.size();
  return std::optional<Block>(*b);
}

core::Result<Header> Reader::ReadHeader() {
  auto info = NextBlock();
  if (!info) return core::Fail(info.error());
  if (!*info || (*info)->Value != Magic || (*info)->Type != TypeInfo) return core::Fail(ErrNotRecording);
  auto body = (*info)->Body;
  if (body.size() < InfoBodyLen) return core::Fail(ErrBadInfo);
  Header h;
  h.Version = body[kInfoVersionOffset];
  if (h.Version != CurrentVersion) return core::Fail(ErrBadVersion);
  h.LocalTime = rtp::DecodeNTP(body.subspan(kInfoTimeOffset).first<kNTPLen>());
  bool local = false, remote = false;
  // The remote description comes first, then the local one; either order is read.
  for (int i = 0; i < 2; i++) {
    auto d = NextBlock();
    if (!d) return core::Fail(d.error());
    if (!*d) return core::Fail(ErrNoDescription);
    std::string text((*d)->Body.begin(), (*d)->Body.end());
    // Each type is accepted once; a repeat or any other type fails, so the two blocks must be one
    // of each.
    if ((*d)->Type == TypeLocalDescription && !local) {
      h.Local = std::move(text);
      local = true;
    } else if ((*d)->Type == TypeRemoteDescription && !remote) {
      h.Remote = std::move(text);
      remote = true;
    } else {
      return core::Fail(ErrNoDescription);
    }
  }
  h_ = h;
  haveHeader_ = true;
  return h;
}

core::Result<Packet> ParsePacketBody(const Block& b, rtp::WallTime start) {
  Packet p;
  p.Remote = b.Type == TypeRemotePacket;
  p.LocalTime = start + std::chrono::microseconds(b.Value);
  if (rtp::IsRTCP(b.Body)) {
    auto r = rtp::ParseRTCP(b.Body);
    if (!r) return core::Fail(r.error());
    if (auto st = r->ParseCompound(); !st) return core::Fail(st.error());
    p.RTCP = std::move(*r);
  } else {
    auto r = rtp::ParseRTP(b.Body);
    if (!r) return core::Fail(r.error());
    p.RTP = std::move(*r);
  }
  return p;
}

core::Result<std::optional<Packet>> Reader::ReadPacket() {
  if (!haveHeader_) {
    if (auto h = ReadHeader(); !h) return core::Fail(h.error());
  }
  for (;;) {
    auto b = NextBlock();
    if (!b) return core::Fail(b.error());
    if (!*b) return std::optional<Packet>();
    // Blocks that are not packets are skipped.
    if ((*b)->Type != TypeLocalPacket && (*b)->Type != TypeRemotePacket) continue;
    uint32_t v = (*b)->Value;
    // Example: a drop from 0xFFFFFF00 to 0x00000100 is nearly the full range and counts as a wrap;
    // a small drop from reordering does not.
    if (v < lastValue_ && lastValue_ - v > kHalfRange) wraps_++;
    lastValue_ = v;
    // Each wrap adds 2^32 microseconds, about 71 minutes, to the start time.
    auto p = ParsePacketBody(**b, h_.LocalTime + std::chrono::microseconds(int64_t(wraps_ << 32)));
    if (!p) return core::Fail(p.error());
    return std::optional<Packet>(std::move(*p));
  }
}

}  // namespace rtclib::encoding::wrtc
