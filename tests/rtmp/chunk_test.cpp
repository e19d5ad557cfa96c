/*
 * Tests RTMP chunking in both directions. ChunkStream::Write frames one message as chunks with a
 * basic header, a type 0 message header and an extended timestamp where needed. ChunkReader::Read
 * consumes whole chunks from a byte span and calls back with each reassembled message and the
 * state of its stream. Receiver owns a buffer: the caller fills Space(), then Commit passes the
 * bytes to a ChunkReader and reports protocol errors. Chunk size, stream count and partial-message
 * limits end reading with one error that the reader keeps.
 */
#include "rtmp/chunk.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "core/log.h"

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

// Values run upward from start and wrap at 256, so seq(300) is 0 to 255 followed by 0 to 43.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// Uses a fresh ChunkStream each call, so every message starts with a type 0 header. The output is
// sized with HeaderBytes plus the payload, and Write must fill it exactly.
Bytes chunked(uint32_t id, uint32_t str, uint32_t ts, uint8_t type, const Bytes& msg, size_t size) {
  ChunkStream cs;
  cs.id = id;
  cs.str = str;
  Bytes out(HeaderBytes(id, msg.size(), size, ts) + msg.size());
  auto n = cs.Write(out, ts, type, msg, size);
  EXPECT_TRUE(n);
  EXPECT_EQ(n.value_or(0), out.size());
  return out;
}

// A 300-byte message at chunk size 128 splits into 128 + 128 + 44 bytes, each continuation behind
// a one-byte type 3 header. Ids from 64 take a two-byte basic header and ids from 320 a three-byte
// one, and an empty message writes nothing.
TEST(ChunkWrite, Layouts) {
  Bytes m10 = seq(10), m300 = seq(300);
  struct Case {
    const char* name;
    uint32_t id, str, ts;
    Bytes msg;
    size_t size;
    Bytes want;
  } cases[] = {
      {"one chunk", 3, 0, 0x010203, m10, 128,
       cat({{0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x0A, 0x14, 0, 0, 0, 0}, m10})},
      {"three chunks", 3, 0, 0, m300, 128,
       cat({{0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 0x14, 0, 0, 0, 0},
            slice(m300, 0, 128),
            {0xC3},
            slice(m300, 128, 128),
            {0xC3},
            slice(m300, 256, 44)})},
      {"message stream id little-endian", 10, 1, 0, m10, 128,
       cat({{0x0A, 0, 0, 0, 0, 0, 0x0A, 0x14, 0x01, 0, 0, 0}, m10})},
      {"last 24-bit timestamp", 3, 0, 0xFFFFFE, m10, 128,
       cat({{0x03, 0xFF, 0xFF, 0xFE, 0, 0, 0x0A, 0x14, 0, 0, 0, 0}, m10})},
      {"0xFFFFFF goes into the extended field", 3, 0, 0xFFFFFF, m10, 128,
       cat({{0x03, 0xFF, 0xFF, 0xFF, 0, 0, 0x0A, 0x14, 0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF}, m10})},
      {"extended field repeated after every type 3 header", 3, 0, 0x1000005, m300, 128,
       cat({{0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x14, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x05},
            slice(m300, 0, 128),
            {0xC3, 0x01, 0x00, 0x00, 0x05},
            slice(m300, 128, 128),
            {0xC3, 0x01, 0x00, 0x00, 0x05},
            slice(m300, 256, 44)})},
      {"id 100: two-byte basic header", 100, 0, 0, m300, 256,
       cat({{0x00, 0x24, 0, 0, 0, 0x00, 0x01, 0x2C, 0x14, 0, 0, 0, 0},
            slice(m300, 0, 256),
            {0xC0, 0x24},
            slice(m300, 256, 44)})},
      {"id 400: three-byte basic header", 400, 0, 0, m10, 128,
       cat({{0x01, 0x50, 0x01, 0, 0, 0, 0x00, 0x00, 0x0A, 0x14, 0, 0, 0, 0}, m10})},
      {"empty message: no chunk", 3, 0, 0, {}, 128, {}},
  };
  // Every case uses message type 20; only the id, stream, timestamp, payload and chunk size vary.
  for (const auto& c : cases) EXPECT_EQ(chunked(c.id, c.str, c.ts, 20, c.msg, c.size), c.want) << c.name;
}

TEST(ChunkWrite, RefusesABufferTooSmall) {
  ChunkStream cs;
  cs.id = 3;
  // Three chunks need a 12-byte first header and two one-byte continuation headers, 314 bytes in
  // all, so 313 is one byte short and Write must fail rather than write part.
  Bytes msg = seq(300), out(300 + 13);  // needs 300 + 12 + 2
  EXPECT_FALSE(cs.Write(out, 0, 20, msg, 128));
}

// Feeds `in` to a reader and collects the delivered messages.
struct Collect {
  ChunkReader r;
  std::vector<std::pair<uint8_t, Bytes>> got;
  // Returns the number of bytes the reader consumed from in, and 0 when it could not complete
  // anything.
  size_t Read(const Bytes& in) {
    return r.Read(in, [&](ChunkStream& cs, std::span<const uint8_t> m) {
      got.emplace_back(cs.mt, Bytes(m.begin(), m.end()));
    });
  }
};

TEST(ChunkRead, WaitsForTheWholeChunk) {
  Bytes msg = seq(10);
  Bytes in = chunked(3, 0, 0, 20, msg, 128);
  Collect c;
  // Every strict prefix consumes nothing and delivers nothing, so a caller can keep the bytes and
  // offer them again with more.
  for (size_t n = 0; n < in.size(); n++) EXPECT_EQ(c.Read(slice(in, 0, n)), 0u) << n;
  EXPECT_TRUE(c.got.empty());
  EXPECT_EQ(c.Read(in), in.size());
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].second, msg);
}

TEST(ChunkRead, ReassemblesMessages) {
  Bytes m300 = seq(300, 7), m4000 = seq(4000, 3);
  Bytes a = chunked(3, 0, 0, 20, m300, 128);
  Bytes b = chunked(4, 0, 0, 9, seq(200, 1), 128);
  // Chunk by chunk, streams 3 and 4 interleaved.
  Bytes interleaved = cat({slice(a, 0, 140), slice(b, 0, 140), slice(a, 140, 129),
                           slice(b, 140, b.size() - 140), slice(a, 269, a.size() - 269)});

  Collect c;
  size_t off = 0;
  std::vector<size_t> deliveredAfter;
  // Each Read here consumes one chunk, so the loop runs once per chunk, five times, and records
  // how many messages had arrived after each.
  while (size_t n = c.Read(slice(interleaved, off, interleaved.size() - off))) {
    off += n;
    deliveredAfter.push_back(c.got.size());
  }
  EXPECT_EQ(off, interleaved.size());
  // 300 bytes in chunks of 128: delivered after its third chunk only.
  EXPECT_EQ(deliveredAfter, (std::vector<size_t>{0, 0, 0, 1, 2}));
  ASSERT_EQ(c.got.size(), 2u);
  // b, which needs only two chunks, completes before a, so messages are delivered in the order
  // they complete.
  EXPECT_EQ(c.got[0], std::make_pair(uint8_t(9), seq(200, 1)));
  EXPECT_EQ(c.got[1], std::make_pair(uint8_t(20), m300));

  // After the peer's chunk size goes to 4096, 4000 bytes come in one chunk.
  c.r.insize = 4096;
  Bytes big = chunked(3, 0, 0, 20, m4000, 4096);
  EXPECT_EQ(c.Read(big), big.size());
  EXPECT_EQ(c.got.back().second, m4000);
}

// The first message's timestamp comes from its extended field, 0x01000000. Each later message adds
// its header's delta to that: +5, then +0x10 from an extended delta, and the type 3 header repeats
// the 0x10 delta, giving 0x01000025.
TEST(ChunkRead, HeaderTypesAndExtendedTimestamps) {
  Collect c;
  Bytes msg = seq(4);
  // fmt 0 with an extended timestamp, fmt 1 (new length and type), fmt 2 with an extended
  // delta, fmt 3 repeating everything, the extended field included.
  Bytes in = cat({{0x03, 0xFF, 0xFF, 0xFF, 0, 0, 4, 20, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},
                  msg,
                  {0x43, 0, 0, 5, 0, 0, 2, 9},
                  {0xAA, 0xBB},
                  {0x83, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10},
                  {0xCC, 0xDD},
                  {0xC3, 0x00, 0x00, 0x00, 0x10},
                  {0xEE, 0xFF}});
  uint32_t ts[4];
  size_t off = 0, i = 0;
  while (size_t n =
             c.r.Read(slice(in, off, in.size() - off), [&](ChunkStream& cs, std::span<const uint8_t> m) {
               ts[i++] = cs.ts;
               c.got.emplace_back(cs.mt, Bytes(m.begin(), m.end()));
             }))
    off += n;
  EXPECT_EQ(off, in.size());
  ASSERT_EQ(i, 4u);
  EXPECT_EQ(c.got[0], std::make_pair(uint8_t(20), msg));
  EXPECT_EQ(c.got[1], std::make_pair(uint8_t(9), Bytes{0xAA, 0xBB}));
  EXPECT_EQ(c.got[3], std::make_pair(uint8_t(9), Bytes{0xEE, 0xFF}));
  EXPECT_EQ(ts[0], 0x01000000u);
  EXPECT_EQ(ts[1], 0x01000005u);
  EXPECT_EQ(ts[2], 0x01000015u);
  EXPECT_EQ(ts[3], 0x01000025u);
}

// What the writer sends at and past the 24-bit limit, the reader takes back whole, and the
// message after it on the same stream too: nothing is left over to be read as a header.
TEST(ChunkRead, ExtendedTimestampsRoundTrip) {
  // The times run from the last plain 24-bit value across the boundary into the extended field, up
  // to the largest 32-bit value.
  const uint32_t times[] = {0xFFFFFE, 0xFFFFFF, 0x1000000, 0xFFFFFFFF};
  for (uint32_t ts : times) {
    for (size_t len : {10, 300}) {
      Bytes msg = seq(len, 5), after = seq(20, 9);
      // The second message is on the same chunk stream with a small timestamp. It is read
      // correctly only if the extended bytes of the first message, and of every one of its type 3
      // headers, were consumed.
      Bytes in = cat({chunked(6, 1, ts, 9, msg, 128), chunked(6, 1, 7, 9, after, 128)});
      std::vector<std::pair<uint32_t, Bytes>> got;
      ChunkReader r;
      size_t off = 0;
      while (size_t n = r.Read(slice(in, off, in.size() - off), [&](ChunkStream& cs, std::span<const uint8_t> m) {
               got.emplace_back(cs.ts, Bytes(m.begin(), m.end()));
             }))
        off += n;
      EXPECT_EQ(off, in.size()) << ts << " " << len;
      ASSERT_EQ(got.size(), 2u) << ts << " " << len;
      EXPECT_EQ(got[0], std::make_pair(ts, msg)) << ts << " " << len;
      EXPECT_EQ(got[1], std::make_pair(uint32_t(7), after)) << ts << " " << len;
    }
  }
}

// A peer's faults end reading with one error; the reader reads nothing more afterwards.
TEST(ChunkRead, ProtocolLimits) {
  Bytes ok = chunked(3, 0, 0, 20, seq(10), 128);
  // The first whole chunk of a longer message: it stays open on its stream.
  auto partial = [](uint32_t id, size_t len) {
    // Keeps only the first chunk of a len-byte message, basic header plus 11 header bytes plus 128
    // payload bytes, so the stream stays open waiting for the rest.
    return slice(chunked(id, 0, 0, 9, Bytes(len), 128), 0, BasicHeaderSize(id) + 11 + 128);
  };
  struct Case {
    const char* name;
    std::function<Bytes(ChunkReader&)> setup;  // the bytes the peer sends
    std::string error;
  } cases[] = {
      {"chunk size 0", [](ChunkReader& r) { EXPECT_FALSE(r.SetChunkSize(0)); return Bytes{}; },
       "invalid chunk size 0"},
      {"chunk size with the reserved bit", [](ChunkReader& r) { EXPECT_FALSE(r.SetChunkSize(0x80000000)); return Bytes{}; },
       "invalid chunk size 2147483648"},
      {"one chunk stream too many",
       [&](ChunkReader&) {
         Bytes in;
         // Opens one more stream than kMaxChunkStreams, each with an unfinished message, so the
         // stream limit is crossed.
         for (uint32_t id = 3; id < 3 + kMaxChunkStreams + 1; id++) in = cat({in, partial(id, 1000)});
         return in;
       },
       "too many chunk streams: more than 64"},
      {"partial messages over the cap",
       [&](ChunkReader& r) {
         EXPECT_TRUE(r.SetChunkSize(1 << 20));
         Bytes in;
         // Nine streams, each with the first MiB of a 2 MiB message.
         for (uint32_t id = 3; id < 12; id++)
           in = cat({in, slice(chunked(id, 0, 0, 9, Bytes(2 << 20), 1 << 20), 0, 12 + (1 << 20))});
         return in;
       },
       "partial messages over 8388608 bytes"},
  };
  for (const auto& c : cases) {
    ChunkReader r;
    Bytes in = c.setup(r);
    // One spare byte beyond in and ok gives the Receiver room for both in a single Commit.
    Receiver rx(in.size() + ok.size() + 1);
    std::copy(in.begin(), in.end(), rx.Space().begin());
    std::copy(ok.begin(), ok.end(), rx.Space().begin() + ptrdiff_t(in.size()));
    size_t delivered = 0;
    // The fault and the good message go in one Commit, so the error must stop the reader before it
    // reaches ok.
    auto st = rx.Commit(in.size() + ok.size(), r, [&](ChunkStream&, std::span<const uint8_t>) { delivered++; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    EXPECT_EQ(delivered, 0u) << c.name << ": nothing read after the fault";
    // After the error the reader refuses even a well-formed chunk, consuming 0 bytes.
    EXPECT_EQ(r.Read(ok, [](ChunkStream&, std::span<const uint8_t>) {}), 0u) << c.name;
  }
  // The limits themselves are allowed.
  ChunkReader r;
  // kMaxChunkSize and 1 are both accepted, so each end of the allowed range is inclusive.
  EXPECT_TRUE(r.SetChunkSize(kMaxChunkSize));
  EXPECT_TRUE(r.SetChunkSize(1));
  ASSERT_TRUE(r.SetChunkSize(128));
  Bytes in;
  // Exactly kMaxChunkStreams unfinished messages open at once is allowed and leaves no error.
  for (uint32_t id = 3; id < 3 + kMaxChunkStreams; id++) in = cat({in, partial(id, 1000)});
  size_t off = 0;
  while (size_t n = r.Read(slice(in, off, in.size() - off), [](ChunkStream&, std::span<const uint8_t>) {})) off += n;
  EXPECT_FALSE(r.Err());
}

TEST(ChunkRead, ANewLengthMidMessageStartsAfresh) {
  // Half a 300-byte message, then a type 0 header for a 10-byte one on the same stream: the
  // old part can never complete consistently, the new message is delivered whole.
  Bytes part = slice(chunked(3, 0, 0, 20, seq(300), 128), 0, 140);
  Bytes next = chunked(3, 0, 0, 20, seq(10, 50), 128);
  Collect c;
  EXPECT_EQ(c.Read(part), 140u);
  // The type 0 header for 10 bytes drops the 128 bytes held for the 300-byte message, so only the
  // new message is delivered.
  EXPECT_EQ(c.Read(next), next.size());
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].second, seq(10, 50));
}

TEST(ChunkRead, OversizedMessagesAreLoggedAndStillDelivered) {
  core::LogCapture log;
  Bytes msg(2 * 1024 * 1024);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 7);
  // A 2 MiB message split into 128-byte chunks on stream 5.
  Bytes in = chunked(5, 0, 0, 9, msg, 128);
  Receiver rx;
  Collect c;
  size_t off = 0;
  // The input goes in pieces no larger than the Receiver's free space, and each Commit must
  // succeed.
  while (off < in.size()) {
    auto space = rx.Space();
    size_t n = std::min(space.size(), in.size() - off);
    std::copy_n(in.begin() + ptrdiff_t(off), n, space.begin());
    off += n;
    ASSERT_TRUE(rx.Commit(n, c.r, [&](ChunkStream& cs, std::span<const uint8_t> m) {
      c.got.emplace_back(cs.mt, Bytes(m.begin(), m.end()));
    }));
  }
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_TRUE(c.got[0].second == msg);
  // The size 2097152 (2 × 1024 × 1024) is logged once, and the message is still delivered byte for
  // byte.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Buffer overflow: 2097152"});
}

// The same bytes, whatever pieces they arrive in, give the same messages.
TEST(Receiver, EverySplitGivesTheSameMessages) {
  // Seven messages: a type 1 message setting the chunk size to 256, then messages on ids 3, 2, 400
  // and 100. They are followed by a hand-built header of an empty message, which chunked cannot
  // produce, and a final 3-byte message.
  Bytes stream =
      cat({chunked(2, 0, 0, 1, {0x00, 0x00, 0x01, 0x00}, 128),  // chunk size 256 from here on
           chunked(3, 0, 0, 20, seq(700, 1), 256), chunked(2, 0, 0, 5, {0, 0x26, 0x25, 0xA0}, 256),
           chunked(400, 1, 0x123, 9, seq(1000, 9), 256), chunked(100, 0, 0, 4, {0, 6, 1, 2, 3, 4}, 256),
           Bytes{0x03, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0} /* an empty message */,
           chunked(3, 0, 0, 20, seq(3, 200), 256)});
  auto run = [&](const std::vector<size_t>& cuts) {
    Receiver rx(4096);
    ChunkReader reader;
    std::vector<std::pair<uint8_t, Bytes>> got;
    auto handle = [&](ChunkStream& cs, std::span<const uint8_t> m) {
      // The handler applies a type 1 message as a new incoming chunk size, read big-endian, just
      // as the writer switched to 256 after it.
      if (cs.mt == 1) reader.insize = size_t(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
      got.emplace_back(cs.mt, Bytes(m.begin(), m.end()));
    };
    size_t off = 0;
    for (size_t cut : cuts) {
      auto space = rx.Space();
      // Pieces are at most 600 bytes and every chunk is smaller than that, so the 4096-byte buffer
      // always has room for the next piece.
      EXPECT_GE(space.size(), cut - off);
      std::copy(stream.begin() + ptrdiff_t(off), stream.begin() + ptrdiff_t(cut), space.begin());
      EXPECT_TRUE(rx.Commit(cut - off, reader, handle));
      off = cut;
    }
    return got;
  };
  std::vector<size_t> whole{stream.size()};
  auto want = run(whole);
  // The empty message from the hand-built header is delivered as its own message with no bytes, so
  // there are seven in all.
  ASSERT_EQ(want.size(), 7u);
  EXPECT_EQ(want[1].second, seq(700, 1));
  EXPECT_EQ(want[3].second, seq(1000, 9));
  EXPECT_TRUE(want[5].second.empty());

  std::vector<size_t> bytewise(stream.size());
  std::iota(bytewise.begin(), bytewise.end(), 1);
  // Each cut is one byte further than the last, so every Commit adds a single byte.
  EXPECT_EQ(run(bytewise), want) << "byte by byte";

  // A fixed seed makes the 200 random splits the same on every run.
  std::mt19937 rng(1);
  for (int trial = 0; trial < 200; trial++) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < stream.size();) {
      at = std::min(stream.size(), at + 1 + rng() % 600);
      cuts.push_back(at);
    }
    EXPECT_EQ(run(cuts), want) << "trial " << trial;
  }
}

// A 4096-byte chunk size lets a single chunk of 12 + 2000 bytes exceed the 1024-byte buffer, so
// the chunk can never complete. Commit reports this rather than waiting for space that never
// comes.
TEST(Receiver, AChunkLargerThanTheBufferIsAnError) {
  Receiver rx(1024);
  ChunkReader reader;
  reader.insize = 4096;
  Bytes in = chunked(3, 0, 0, 9, seq(2000), 4096);
  size_t n = rx.Space().size();
  std::copy_n(in.begin(), n, rx.Space().begin());
  auto st = rx.Commit(n, reader, [](ChunkStream&, std::span<const uint8_t>) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Chunk too large");
}

}  // namespace
}  // namespace rtmp
