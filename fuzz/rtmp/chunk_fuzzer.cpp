// Arbitrary bytes as incoming chunks, and arbitrary messages through the chunk writer.
// Checked: the same bytes give the same messages however they are split across reads; every
// message has its announced length; and whatever the writer chunks, the reader gives back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtmp/chunk.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Got {
  uint32_t id;
  uint8_t mt;
  uint32_t ts;
  std::vector<uint8_t> body;
  bool operator==(const Got&) const = default;
};

// Feeds `in` in pieces whose sizes come from `cuts`, handling Set Chunk Size as the
// connection does. A protocol error ends the feed; `failed` tells whether one came.
std::vector<Got> feed(std::span<const uint8_t> in, std::span<const uint8_t> cuts, size_t* consumed, bool* failed) {
  rtmp::Receiver rx(in.size() + 1);
  rtmp::ChunkReader reader;
  std::vector<Got> got;
  size_t total = 0;
  auto handle = [&](rtmp::ChunkStream& cs, std::span<const uint8_t> m) {
    check(m.size() == cs.len);
    total += m.size();
    if (cs.mt == rtmp::kSetChunkSize && m.size() >= 4)
      (void)reader.SetChunkSize(uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3]);
    got.push_back({cs.id, cs.mt, cs.ts, std::vector<uint8_t>(m.begin(), m.end())});
  };
  size_t off = 0, i = 0;
  *failed = false;
  while (off < in.size()) {
    size_t n = cuts.empty() ? in.size() : 1 + cuts[i++ % cuts.size()] % 64;
    n = std::min(n, in.size() - off);
    auto space = rx.Space();
    check(space.size() >= n);
    std::memcpy(space.data(), in.data() + off, n);
    if (!rx.Commit(n, reader, handle)) {
      // The reader stays stopped: nothing more comes out of it.
      check(reader.Err().has_value());
      check(reader.Read(in, handle) == 0);
      *failed = true;
      break;
    }
    off += n;
  }
  // Message bytes come out of the input, headers excluded.
  check(total <= in.size());
  *consumed = total;
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t a = 0, b = 0;
  bool failedWhole = false, failedSplit = false;
  auto whole = feed(in, {}, &a, &failedWhole);
  auto split = feed(in, in, &b, &failedSplit);
  check(whole == split);
  check(failedWhole == failedSplit);

  // Messages cut from the input, each on a chunk stream id and with a chunk size taken from
  // the input too, written and read back.
  if (size < 4) return 0;
  size_t chunkSize = 1 + (size_t(data[0]) << 8 | data[1]) % 5000;
  std::vector<Got> sent;
  std::vector<uint8_t> wire;
  size_t p = 2;
  // As many streams as a peer may open; timestamps on both sides of the extended field.
  while (p + 2 <= size && sent.size() < rtmp::kMaxChunkStreams) {
    uint32_t id = 2 + (uint32_t(data[p]) << 8 | data[p + 1]) % 65598;
    uint32_t ts = data[p + 1] & 1 ? rtmp::kMaxTime - 1 + data[p] : data[p];
    size_t len = std::min<size_t>(size - p - 2, 1 + data[p] % 200);
    if (len == 0) break;
    std::vector<uint8_t> body(data + p + 2, data + p + 2 + len);
    p += 2 + len;
    rtmp::ChunkStream cs;
    cs.id = id;
    std::vector<uint8_t> out(rtmp::HeaderBytes(id, body.size(), chunkSize, ts) + body.size());
    auto n = cs.Write(out, ts, 9, body, chunkSize);
    check(n.has_value() && *n == out.size());
    wire.insert(wire.end(), out.begin(), out.end());
    sent.push_back({id, 9, ts, body});
  }
  rtmp::ChunkReader reader;
  reader.insize = chunkSize;
  std::vector<Got> back;
  size_t off = 0;
  while (size_t n =
             reader.Read(std::span<const uint8_t>(wire).subspan(off), [&](rtmp::ChunkStream& cs, auto m) {
               back.push_back({cs.id, cs.mt, cs.ts, std::vector<uint8_t>(m.begin(), m.end())});
             }))
    off += n;
  check(off == wire.size());
  check(back == sent);
  return 0;
}
