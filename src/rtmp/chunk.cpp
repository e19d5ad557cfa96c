/*
 * Splits outgoing messages into RTMP chunks and reassembles incoming chunks per chunk stream.
 * ChunkStream holds one stream's header state: Write records it and emits a type 0 chunk followed
 * by type 3 chunks. Read fills the fields a shorter header leaves out from the previous header and
 * gathers the payload in buf. ChunkReader decodes the basic header, finds or creates the
 * ChunkStream for its id, and bounds both the stream count and the buffered bytes. Receiver feeds
 * it from one receive buffer and keeps incomplete chunks for the next read; once a reader error is
 * set, nothing more is parsed.
 */
#include "rtmp/chunk.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"

#include <fmt/format.h>

namespace rtmp {

namespace {

// Message header sizes for chunk types 0, 1 and 2; type 3 has no message header. kExtended is the
// extended timestamp field.
constexpr size_t kHeader0 = 11;
constexpr size_t kHeader1 = 7;
constexpr size_t kHeader2 = 3;
constexpr size_t kExtended = 4;

// Writes the basic header; returns its size.
size_t putBasic(uint8_t* p, int fmt, uint32_t id) {
  // The type goes in the top two bits, and the low six hold the id or the escape 0 or 1. For
  // example, id 300 takes 2 bytes with 300-64 = 236. Id 400 takes 3 bytes, 336 written as 80 and
  // then 1, low byte first.
  uint8_t f = uint8_t(fmt << 6);
  if (id < 64) {
    p[0] = uint8_t(f | id);
    return 1;
  }
  if (id < 320) {
    p[0] = f;
    p[1] = uint8_t(id - 64);
    return 2;
  }
  p[0] = uint8_t(f | 1);
  p[1] = uint8_t((id - 64) % 256);
  p[2] = uint8_t((id - 64) / 256);
  return 3;
}

}  // namespace

size_t BasicHeaderSize(uint32_t id) {
  // Must agree with putBasic: ids from 64 to 319 take one extra byte, and larger ids take two.
  return id < 64 ? 1 : id < 320 ? 2 : 3;
}

size_t HeaderBytes(uint32_t id, size_t len, size_t chunkSize, uint32_t ts) {
  // An empty message has no chunks. Write likewise writes no header for it and returns 0.
  if (len == 0 || chunkSize == 0) return 0;
  // For example, id 3, 300 bytes, chunk size 128 and ts 0 give 3 chunks and (1+0)*3+11 = 14 bytes:
  // a 12-byte first header and two 1-byte type 3 headers. With ts at kMaxTime, each chunk adds 4
  // bytes, for 26.
  size_t chunks = (len + chunkSize - 1) / chunkSize;
  size_t extended = ts >= kMaxTime ? kExtended : 0;
  return (BasicHeaderSize(id) + extended) * chunks + kHeader0;
}

core::Result<size_t> ChunkStream::Write(std::span<uint8_t> out, uint32_t t, uint8_t type,
                                        std::span<const uint8_t> msg, size_t chunkSize) {
  if (chunkSize == 0) return core::Fail("chunk size 0");
  if (msg.size() > 0xFFFFFF) return core::Fail("message too long");
  // The whole output is sized before any byte is written, so a failure leaves out and this
  // stream's state untouched.
  size_t need = HeaderBytes(id, msg.size(), chunkSize, t) + msg.size();
  if (need > out.size()) return core::Fail("chunk buffer too small");
  const bool extended = t >= kMaxTime;
  const size_t extra = extended ? kExtended : 0;
  // In place, the message must not start before the point its first payload goes to.
  const uint8_t* src = msg.data();
  // Only pointer ranges are compared; a message lying wholly outside out needs no check.
  if (src >= out.data() && src < out.data() + out.size()) {
    size_t at = size_t(src - out.data());
    if (at < BasicHeaderSize(id) + kHeader0 + extra && !msg.empty())
      return core::Fail("no room for chunk headers");
    if (at + msg.size() > out.size()) return core::Fail("chunk buffer too small");
  }
  // The header just sent is recorded on the stream.
  ts = t;
  mt = type;
  len = msg.size();
  uint8_t* p = out.data();
  for (size_t i = 0; i < msg.size(); i += chunkSize) {
    if (i == 0) {
      p += putBasic(p, 0, id);
      // With an extended timestamp, the 24-bit field holds kMaxTime and the real time follows the
      // header.
      core::PutU24(std::span(p, 3), extended ? kMaxTime : t);
      core::PutU24(std::span(p + 3, 3), uint32_t(msg.size()));
      p[6] = type;
      // The message stream id is written low byte first.
      p[7] = uint8_t(str);
      p[8] = uint8_t(str >> 8);
      p[9] = uint8_t(str >> 16);
      p[10] = uint8_t(str >> 24);
      p += kHeader0;
    } else {
      p += putBasic(p, 3, id);
    }
    if (extended) {
      core::PutU32(std::span(p, kExtended), t);
      p += kExtended;
    }
    size_t e = std::min(chunkSize, msg.size() - i);
    // memmove rather than memcpy, because with msg inside out a payload can overlap its
    // destination.
    std::memmove(p, src + i, e);
    p += e;
  }
  return size_t(p - out.data());
}

size_t ChunkStream::Read(std::span<const uint8_t> b, int fmt, size_t chunkSize, std::vector<uint8_t>* message,
                         bool* complete) {
  *complete = false;
  size_t h = 0;
  // Header fields are parsed into copies and committed only once the whole chunk is present, so a
  // 0 return leaves the stream as it was.
  uint32_t nts = ts, ndt = dt, nstr = str;
  uint8_t nmt = mt;
  size_t nlen = len;
  bool extended = false;
  switch (fmt) {
    case 0:
      if (b.size() < kHeader0) return 0;
      nts = core::U24(b);
      nlen = core::U24(b.subspan(3));
      nmt = b[6];
      nstr = uint32_t(b[7]) | uint32_t(b[8]) << 8 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 24;
      h = kHeader0;
      // Type 0 carries an absolute time. Types 1 and 2 carry a delta, and type 2 keeps the
      // previous length and message type.
      extended = nts == kMaxTime;
      break;
    case 1:
      if (b.size() < kHeader1) return 0;
      ndt = core::U24(b);
      nlen = core::U24(b.subspan(3));
      nmt = b[6];
      h = kHeader1;
      extended = ndt == kMaxTime;
      break;
    case 2:
      if (b.size() < kHeader2) return 0;
      ndt = core::U24(b);
      h = kHeader2;
      extended = ndt == kMaxTime;
      break;
    default:
      // A type 3 chunk repeats the extended field whenever its stream's last header had one.
      extended = ext;
      break;
  }
  if (extended) {
    if (b.size() < h + kExtended) return 0;
    // For type 3, the 4 bytes are skipped and their value is not used.
    if (fmt == 0) nts = core::U32(b.subspan(h));
    if (fmt == 1 || fmt == 2) ndt = core::U32(b.subspan(h));
    h += kExtended;
  }
  // A new length while a message is part-way in starts a new message: the old one cannot
  // be completed consistently any more.
  size_t npos = pos;
  if (nlen != len && pos > 0) npos = 0;
  // For example, with len 300 and chunk size 128, successive chunks carry 128, 128 and then 44
  // bytes.
  size_t e = std::min(nlen - npos, chunkSize);
  if (b.size() - h < e) return 0;

  // The whole chunk is here: commit the header.
  // Said once per stream: a peer must not be able to fill the log with it.
  if (npos == 0 && nlen > kMaxMessage && !warned) {
    core::Logf("Buffer overflow: {}", nlen);
    warned = true;
  }
  ts = nts;
  dt = ndt;
  str = nstr;
  mt = nmt;
  len = nlen;
  ext = extended;
  if (npos != pos) buf.clear();
  pos = npos;
  // Types 1, 2 and 3 add the delta to the previous timestamp; type 3 adds the last delta received.
  if (fmt != 0) ts += dt;
  // The buffer grows with what arrives rather than with what the header announces.
  buf.insert(buf.end(), b.begin() + ptrdiff_t(h), b.begin() + ptrdiff_t(h + e));
  pos += e;
  // On completion buf is handed over whole, so the next message starts with an empty buffer and
  // pos 0.
  if (pos >= len) {
    *message = std::move(buf);
    buf = {};
    pos = 0;
    *complete = true;
  }
  return h + e;
}

core::Status ChunkReader::SetChunkSize(uint32_t size) {
  if (size == 0 || size > kMaxChunkSize) {
    auto e = core::Error(fmt::format("invalid chunk size {}", size));
    Fail(e);
    return std::unexpected(e);
  }
  insize = size;
  return {};
}

void ChunkReader::Fail(core::Error e) {
  if (!err_) err_ = std::move(e);
}

size_t ChunkReader::Read(std::span<const uint8_t> b, const Handler& handle) {
  // After the first error, every call returns 0 without parsing.
  if (err_ || b.empty()) return 0;
  if (insize == 0) {
    Fail(core::Error("invalid chunk size 0"));
    return 0;
  }
  // The top two bits give the chunk type. A low-six value of 0 or 1 means the id follows in one or
  // two bytes, offset by 64, with the low byte first.
  int fmt = b[0] >> 6;
  uint32_t c = b[0] & 0x3F;
  size_t bh = 1;
  uint32_t id = c;
  if (c == 0) {
    if (b.size() < 2) return 0;
    id = uint32_t(b[1]) + 64;
    bh = 2;
  } else if (c == 1) {
    if (b.size() < 3) return 0;
    id = uint32_t(b[1]) + uint32_t(b[2]) * 256 + 64;
    bh = 3;
  }
  auto it = in_.find(id);
  if (it == in_.end()) {
    // Only a new id counts toward kMaxChunkStreams, and streams are never removed.
    if (in_.size() >= kMaxChunkStreams) {
      Fail(core::Error(fmt::format("too many chunk streams: more than {}", kMaxChunkStreams)));
      return 0;
    }
    it = in_.try_emplace(id).first;
    it->second.id = id;
  }
  ChunkStream& cs = it->second;
  std::vector<uint8_t> message;
  bool complete = false;
  // partial_ changes by the difference in this stream's buffer. It grows by the payload added, or
  // drops by everything held when a completed message was moved out of buf.
  size_t before = cs.buf.size();
  size_t n = cs.Read(b.subspan(bh), fmt, insize, &message, &complete);
  if (n == 0 && !complete) {
    // Nothing was committed; a stream made just now for this chunk stays, harmlessly empty.
    return 0;
  }
  partial_ = partial_ - before + cs.buf.size();
  if (partial_ > kMaxPartialBytes) {
    Fail(core::Error(fmt::format("partial messages over {} bytes", kMaxPartialBytes)));
    return 0;
  }
  // The handler runs only after the limit check, once the stream's state has been committed.
  if (complete) handle(cs, message);
  return bh + n;
}

core::Status Receiver::Commit(size_t n, ChunkReader& reader, const ChunkReader::Handler& handle) {
  // The bytes just read into Space() are counted in, and chunks are parsed from the front until
  // one is incomplete.
  n_ += n;
  size_t off = 0;
  while (off < n_) {
    size_t used = reader.Read(std::span<const uint8_t>(buf_).subspan(off, n_ - off), handle);
    if (reader.Err()) return std::unexpected(*reader.Err());
    if (used == 0) break;
    off += used;
  }
  if (off > 0) {
    // The unparsed tail moves to the front, so Space() always begins right after it.
    std::memmove(buf_.data(), buf_.data() + off, n_ - off);
    n_ -= off;
  }
  // A full buffer that still holds no whole chunk can never make progress.
  if (n_ == buf_.size()) return core::Fail("Chunk too large");
  return {};
}

}  // namespace rtmp
