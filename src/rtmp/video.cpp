#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "rtmp/conn.h"

namespace rtmp {

namespace {

constexpr uint8_t kKeyFrameAvc = 0x17;
constexpr uint8_t kInterFrameAvc = 0x27;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalu = 1;
constexpr uint32_t kCompositionTime = 50;  // ms, for every picture
constexpr size_t kPictureHeader = 5;
constexpr size_t kLengthPrefix = 4;
// The picture buffer keeps this much beyond the payload.
constexpr size_t kFrameSlack = 2048;

}  // namespace

core::Result<std::vector<uint8_t>> SequenceHeader(const capturing::H264Header& header) {
  // SPS bytes 5 to 7 (after the length prefix and the NAL header) are profile, constraints
  // and level.
  if (header.SPS.size() < 8 || header.PPS.size() < 4 || header.SPS.size() - kLengthPrefix > 0xFFFF ||
      header.PPS.size() - kLengthPrefix > 0xFFFF)
    return core::Fail("invalid H.264 header");
  size_t n = header.SPS.size() - kLengthPrefix, m = header.PPS.size() - kLengthPrefix;
  std::vector<uint8_t> b;
  b.reserve(16 + n + m);
  b.insert(b.end(), {kKeyFrameAvc, kAvcSequenceHeader, 0, 0, 0, 1});
  b.insert(b.end(), header.SPS.begin() + 5, header.SPS.begin() + 8);
  b.insert(b.end(), {0xFF, 0xE1});
  core::AppendU16(b, uint16_t(n));
  b.insert(b.end(), header.SPS.begin() + kLengthPrefix, header.SPS.end());
  b.push_back(1);
  core::AppendU16(b, uint16_t(m));
  b.insert(b.end(), header.PPS.begin() + kLengthPrefix, header.PPS.end());
  return b;
}

core::Result<size_t> PackPicture(std::vector<uint8_t>& buf, ChunkStream& cs, uint32_t ts,
                                 const capturing::H264Picture& picture, size_t chunkSize) {
  // The payload's real length decides the layout, whatever Size says.
  size_t size = 0;
  for (const auto& u : picture.Payload) size += u.size();
  size_t body = kPictureHeader + size;
  // A body whose chunk headers need more than the usual room sits further in.
  size_t front = std::max(kFrameRoom, HeaderBytes(cs.id, body, chunkSize, ts));
  size_t need = std::max(size + kFrameSlack, front + body);
  if (buf.size() < need) buf = std::vector<uint8_t>(need);

  uint8_t* p = buf.data() + front;
  p[0] = picture.KeyFrame ? kKeyFrameAvc : kInterFrameAvc;
  p[1] = kAvcNalu;
  core::PutU24(std::span(p + 2, 3), kCompositionTime);
  size_t at = kPictureHeader;
  for (const auto& u : picture.Payload) {
    if (!u.empty()) std::memcpy(p + at, u.data(), u.size());
    at += u.size();
  }
  return cs.Write(buf, ts, kVideo, std::span<const uint8_t>(p, body), chunkSize);
}

core::Result<size_t> Conn::Pack(std::span<uint8_t> buf, uint32_t ts, uint8_t type,
                                std::span<const uint8_t> msg) {
  return outStream(kVideoStream).Write(buf, ts, type, msg, outsize_);
}

core::Status Conn::SendHeader(const capturing::H264Header& header) {
  auto body = SequenceHeader(header);
  if (!body) return std::unexpected(body.error());
  std::lock_guard lock(writeMu_);
  uint32_t ts = getTime();
  std::vector<uint8_t> b(
      std::max(body->size() + 128, HeaderBytes(kVideoStream, body->size(), outsize_, ts) + body->size()));
  auto n = Pack(b, ts, kVideo, *body);
  if (!n) return std::unexpected(n.error());
  return writeConn(std::span(b).first(*n));
}

core::Status Conn::AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) {
  if (buf_.empty()) {
    // Only the first picture of a connection carries the sequence header. A failed write
    // shows again in the picture's write; a header that cannot be built would not.
    if (auto h = SequenceHeader(header); !h) return std::unexpected(h.error());
    (void)SendHeader(header);
  }
  std::lock_guard lock(writeMu_);
  // Pictures are stamped when sent: two sent within one millisecond (the frame loop catching up
  // after a stall) would share a time, which players and remuxers take for a clock gone wrong.
  int64_t ts = getTime();
  if (ts <= lastPicture_) ts = lastPicture_ + 1;
  lastPicture_ = ts;
  auto n = PackPicture(buf_, outStream(kVideoStream), uint32_t(ts), picture, outsize_);
  if (!n) return std::unexpected(n.error());
  return writeConn(std::span(buf_).first(*n));
}

}  // namespace rtmp
