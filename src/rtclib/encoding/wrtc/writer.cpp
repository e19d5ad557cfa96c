/*
 * Writes recordings in the block format. WriteHeader appends the info block and then the remote
 * and local descriptions, and flushes. WritePacket and WritePacketBody each append one block,
 * stamped with microseconds since the LocalTime stored by WriteHeader. Blocks collect in buf_ and
 * reach the sink on Flush, or when free capacity drops below FlushRoom. A block that would take
 * the bytes already written plus the buffered ones past MaxBytes is taken back out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/bytes.h"
#include "rtclib/encoding/wrtc/wrtc.h"
#include "rtclib/rtp/ntp.h"

namespace rtclib::encoding::wrtc {

namespace {
constexpr size_t kValueOffset = 0;
constexpr size_t kTypeOffset = 4;
constexpr size_t kReservedOffset = 5;
constexpr size_t kLengthOffset = 6;
constexpr size_t kInfoVersionOffset = 0;
constexpr size_t kInfoTimeOffset = 4;
}  // namespace

// The body writer appends straight after the head, so the length is filled in last. An oversized
// body is removed, leaving buf as it was.
core::Status packBlock(std::vector<uint8_t>& buf, uint32_t value, uint8_t type,
                       const std::function<void(std::vector<uint8_t>&)>& body) {
  size_t start = buf.size();
  buf.resize(start + BlockHeadLen);
  auto head = std::span<uint8_t>(buf).subspan(start, BlockHeadLen);
  core::PutU32(head.subspan(kValueOffset), value);
  head[kTypeOffset] = type;
  head[kReservedOffset] = 0;
  body(buf);
  size_t n = buf.size() - start - BlockHeadLen;
  if (n > MaxBodyLen) {
    buf.resize(start);
    return core::Fail(ErrBodyTooLong);
  }
  core::PutU16(std::span<uint8_t>(buf).subspan(start + kLengthOffset), uint16_t(n));
  return {};
}

Writer::Writer(Sink& dst, WriterSettings settings) : dst_(dst), settings_(settings) {
  // afterPacket measures free room against this reserved capacity.
  buf_.reserve(settings_.BufferCapacity);
}

core::Status Writer::appendBlock(uint32_t value, uint8_t type,
                                 const std::function<void(std::vector<uint8_t>&)>& body) {
  size_t before = buf_.size();
  if (auto st = packBlock(buf_, value, type, body); !st) return st;
  // A MaxBytes of 0 means no limit.
  if (settings_.MaxBytes > 0 && written_ + buf_.size() > settings_.MaxBytes) {
    buf_.resize(before);
    return core::Fail(ErrSizeLimit);
  }
  return {};
}

core::Status Writer::WriteHeader(const Header& h) {
  h_ = h;
  auto text = [](const std::string& s) {
    // Holds a reference to the caller's string, which is used only during this call.
    return [&s](std::vector<uint8_t>& b) { b.insert(b.end(), s.begin(), s.end()); };
  };
  auto info = [&h](std::vector<uint8_t>& b) {
    size_t at = b.size();
    // Zeroes four bytes for the version and reserved bytes; EncodeNTP then writes the time at
    // offset 4, where the reader expects it.
    b.resize(at + kInfoTimeOffset, 0);
    b[at + kInfoVersionOffset] = uint8_t(h.Version);
    rtp::EncodeNTP(b, h.LocalTime);
  };
  if (auto st = appendBlock(Magic, TypeInfo, info); !st) return st;
  if (auto st = appendBlock(0, TypeRemoteDescription, text(h.Remote)); !st) return st;
  if (auto st = appendBlock(0, TypeLocalDescription, text(h.Local)); !st) return st;
  return Flush();
}

uint32_t Writer::timeValue(rtp::WallTime t) const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - h_.LocalTime);  // toward zero
  // A packet stamped before the start is put at the start, not a wrap (71 minutes) later.
  if (us.count() < 0) return 0;
  // Spans longer than 2^32 microseconds keep only their low 32 bits; the reader rebuilds them by
  // counting wraps.
  return uint32_t(uint64_t(us.count()));
}

core::Status Writer::WritePacket(const Packet& p) {
  if (!p.RTP && !p.RTCP) return core::Fail(ErrNoPacket);
  auto body = [&p](std::vector<uint8_t>& b) {
    // When both are set, RTP wins.
    if (p.RTP)
      p.RTP->Pack(b);
    else
      p.RTCP->Pack(b);
  };
  if (auto st = appendBlock(timeValue(p.LocalTime), p.Remote ? TypeRemotePacket : TypeLocalPacket, body); !st)
    return st;
  return afterPacket();
}

core::Status Writer::WritePacketBody(bool remote, rtp::WallTime localTime, std::span<const uint8_t> body) {
  auto pack = [body](std::vector<uint8_t>& b) { b.insert(b.end(), body.begin(), body.end()); };
  if (auto st = appendBlock(timeValue(localTime), remote ? TypeRemotePacket : TypeLocalPacket, pack); !st)
    return st;
  return afterPacket();
}

core::Status Writer::afterPacket() {
  // Flushes once fewer than FlushRoom bytes of spare capacity remain.
  if (buf_.capacity() - buf_.size() < settings_.FlushRoom) return Flush();
  return {};
}

core::Status Writer::Flush() {
  if (buf_.empty()) return {};
  size_t n = 0;
  auto st = dst_.Write(buf_, n);
  // Caps n in case the sink reports more than it was given.
  n = std::min(n, buf_.size());
  written_ += n;
  // Written bytes are dropped even on error, so a later Flush resumes with the rest.
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(n));
  if (!st) return st;
  // A sink that stops short without an error still fails the flush.
  if (!buf_.empty()) return core::Fail(ErrShortWrite);
  return {};
}

std::string Packet::String() const {
  // Splits the time into whole seconds for strftime and a microsecond remainder; floor keeps the
  // remainder non-negative before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(LocalTime);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(LocalTime - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
#else
  localtime_r(&tt, &tm);
  char zone[64] = "";
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("Packet [Remote={} LocalTime={}.{:06} {}]", Remote, date, us, zone);
}

}  // namespace rtclib::encoding::wrtc
