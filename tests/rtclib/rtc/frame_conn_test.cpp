#include "rtclib/rtc/frame_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "rtclib/rtc/fixtures.h"

namespace rtclib::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RecordingPeer;

Bytes frame(size_t len, uint8_t fill = 0x5A) {
  Bytes f{uint8_t(len >> 8), uint8_t(len)};
  f.resize(2 + len, fill);
  return f;
}

Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The server end of a loopback pair behind a framed connection, its reader running on a task;
// the client end writes raw bytes.
struct Reader {
  std::unique_ptr<net::TcpConn> client;
  std::unique_ptr<FrameConn> conn;
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
  std::future<core::Status> done;

  std::mutex mu;
  std::condition_variable cv;
  size_t read = 0;     // guarded by mu
  bool ended = false;  // guarded by mu

  explicit Reader(FrameConnSettings settings = {}, bool knownPeer = true,
                  FrameConn::PeerLookup lookup = nullptr) {
    auto [c, s] = testing::TcpPair();
    client = std::move(c);
    conn = std::make_unique<FrameConn>(std::move(s), settings);
    conn->PeerFromPacket = std::move(lookup);
    conn->OnRead = [this](size_t n) {
      std::lock_guard lock(mu);
      read += n;
      cv.notify_all();
    };
    std::shared_ptr<Peer> p;
    if (knownPeer) p = peer;
    done = std::async(std::launch::async, [this, p] {
      auto st = conn->Serve(p);
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
      return st;
    });
  }

  // Writes one piece and waits until the reader has read all that was written so far (or ended).
  void Piece(const Bytes& b) {
    ASSERT_TRUE(client->Write(b));
    written += b.size();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return read >= written || ended; }));
  }

  // Ends a reader that is still running and gives its result.
  core::Status Stop() {
    conn->Shutdown();
    if (done.wait_for(10s) != std::future_status::ready) return core::Fail("reader did not end");
    return done.get();
  }

  size_t written = 0;
};

struct ReaderCase {
  const char* name;
  std::vector<Bytes> pieces;  // each written once the previous one was read
  std::vector<Bytes> packets;
  const char* end;  // the reader's own error, or nullptr when it runs until shut down
};

TEST(FrameConn, ReaderSplitsJoinsSkipsAndBounds) {
  Bytes f2046 = frame(2046), f2047 = frame(2047), f3000 = frame(3000);
  Bytes many;
  std::vector<Bytes> manyPackets;
  for (int i = 0; i < 250; i++) {
    Bytes f = frame(30, uint8_t(i));
    many.insert(many.end(), f.begin(), f.end());
    manyPackets.emplace_back(30, uint8_t(i));
  }
  std::vector<Bytes> manyPieces;
  for (size_t at = 0; at < many.size(); at += 999)
    manyPieces.emplace_back(many.begin() + at, many.begin() + std::min(many.size(), at + 999));

  const ReaderCase cases[] = {
      {"one frame", {{0, 3, 'a', 'b', 'c'}}, {{'a', 'b', 'c'}}, nullptr},
      {"two frames in one read", {{0, 1, 'x', 0, 2, 'y', 'z'}}, {{'x'}, {'y', 'z'}}, nullptr},
      {"empty frame, then a length with a slow body",
       {{0, 0, 0, 5}, {1, 2, 3, 4, 5}},
       {{1, 2, 3, 4, 5}},
       nullptr},
      {"only empty frames", {{0, 0, 0, 0}}, {}, nullptr},
      {"frame cut across reads",
       {{0, 4, 'a', 'b'}, {'c', 'd', 0, 1, 'e'}},
       {{'a', 'b', 'c', 'd'}, {'e'}},
       nullptr},
      {"length cut across reads", {{0}, {3, 'a', 'b', 'c'}}, {{'a', 'b', 'c'}}, nullptr},
      {"2046 bytes in pieces are waited for",
       {Bytes(f2046.begin(), f2046.begin() + 1000), Bytes(f2046.begin() + 1000, f2046.end())},
       {Bytes(2046, 0x5A)},
       nullptr},
      {"3000 bytes complete in one read are served", {f3000}, {Bytes(3000, 0x5A)}, nullptr},
      {"3000 bytes in pieces are too long",
       {Bytes(f3000.begin(), f3000.begin() + 1000)},
       {},
       "packet too long"},
      {"2047 bytes pending are too long", {Bytes(f2047.begin(), f2047.begin() + 10)}, {}, "packet too long"},
      {"many frames across the buffer's end", manyPieces, manyPackets, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    ASSERT_TRUE(r.client);
    for (const auto& p : c.pieces) r.Piece(p);
    core::Status end;
    if (c.end == nullptr) {
      r.peer->WaitFor(c.packets.size());
      end = r.Stop();
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), core::ErrorKind::Closed) << end.error().Text();
    } else {
      ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
      end = r.done.get();
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Text(), c.end);
    }
    EXPECT_EQ(r.peer->Packets(), c.packets);
  }
}

TEST(FrameConn, ShutdownEndsAReaderBlockedOnASilentPeer) {
  Reader r;
  ASSERT_TRUE(r.client);
  r.Piece({0, 1, 'a'});
  ASSERT_EQ(r.peer->WaitFor(1).size(), 1u);
  // Nothing more comes; only the shutdown can end the read now.
  auto end = r.Stop();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "use of closed network connection");
  EXPECT_TRUE(r.conn->Close());
}

TEST(FrameConn, ReaderEndsWhenIdle) {
  FrameConnSettings s;
  s.IdleTimeout = 20ms;
  Reader r(s);
  ASSERT_TRUE(r.client);
  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  auto end = r.done.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Kind(), core::ErrorKind::Timeout);
}

TEST(FrameConn, PeerRefusalAndLookup) {
  {
    Reader r;
    r.peer->Refuse = {'b'};
    r.Piece(join({{0, 1, 'a'}, {0, 1, 'b'}, {0, 1, 'c'}}));
    ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
    auto end = r.done.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text(), "refused");
    EXPECT_EQ(r.peer->Packets(), std::vector<Bytes>{{'a'}}) << "nothing after the refused packet";
  }
  {
    // The server learns the peer from the first packet and keeps it.
    auto found = std::make_shared<RecordingPeer>();
    std::atomic<int> lookups{0};
    Reader r({}, false, [&](std::span<const uint8_t> p) -> core::Result<std::shared_ptr<Peer>> {
      lookups++;
      if (p.size() == 1 && p[0] == 'a') return found;
      return core::Fail("unknown peer");
    });
    r.Piece(join({{0, 1, 'a'}, {0, 1, 'b'}}));
    EXPECT_EQ(found->WaitFor(2), (std::vector<Bytes>{{'a'}, {'b'}}));
    ASSERT_FALSE(r.Stop());
    EXPECT_EQ(lookups, 1);
  }
  {
    Reader r({}, false, [](std::span<const uint8_t>) -> core::Result<std::shared_ptr<Peer>> {
      return core::Fail("unknown peer");
    });
    r.Piece({0, 1, 'z'});
    ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.done.get().error().Text(), "unknown peer");
  }
}

// Records every write; fails them while Fail is set.
class RecordingStream : public net::Stream {
 public:
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("EOF", core::ErrorKind::Eof); }
  core::Status Write(std::span<const uint8_t> b) override {
    if (Fail) return core::Fail("write: Broken pipe", core::ErrorKind::Transport);
    Writes.emplace_back(b.begin(), b.end());
    return {};
  }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  void Shutdown() override {}
  core::Status Close() override { return {}; }
  const std::string& RemoteAddr() const override { return addr_; }
  std::string LocalAddr() const override { return addr_; }

  bool Fail = false;
  std::vector<Bytes> Writes;

 private:
  std::string addr_ = "test";
};

opt::PackFunc packer(Bytes b) {
  return [b](std::vector<uint8_t>& buf) { buf.insert(buf.end(), b.begin(), b.end()); };
}

TEST(FrameConn, SendWritesOneFramedBatch) {
  auto owned = std::make_unique<RecordingStream>();
  auto* out = owned.get();
  FrameConn c(std::move(owned));

  ASSERT_TRUE(c.Send({packer({1, 2, 3}), packer({}), packer({4, 5})}));
  ASSERT_EQ(out->Writes.size(), 1u);
  EXPECT_EQ(out->Writes[0], (Bytes{0, 3, 1, 2, 3, 0, 0, 0, 2, 4, 5}));

  // A packet too long for its length field is refused whole; the rest of the batch goes out.
  Bytes longest(65535, 0xAB);
  auto st = c.Send({packer({1}), packer(Bytes(65536, 0xCD)), packer(longest)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "packet too long");
  ASSERT_EQ(out->Writes.size(), 2u);
  EXPECT_EQ(out->Writes[1], join({{0, 1, 1}, {0xFF, 0xFF}, longest}));

  EXPECT_TRUE(c.Flush()) << "nothing left to write";
  EXPECT_EQ(out->Writes.size(), 2u);
}

// A failed write may have sent part of its frames, after which the stream's framing is lost:
// the buffer is emptied, and every later write fails the same way and writes nothing, even once
// the stream would take bytes again.
TEST(FrameConn, NothingIsWrittenAfterAFailedWrite) {
  auto owned = std::make_unique<RecordingStream>();
  auto* out = owned.get();
  FrameConn c(std::move(owned));
  ASSERT_TRUE(c.Send({packer({1})}));

  out->Fail = true;
  auto failed = c.Send({packer({9, 9})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write: Broken pipe");
  out->Fail = false;
  auto later = c.Send({packer({7})});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "write: Broken pipe");
  EXPECT_EQ(c.Written(), 3u);
  ASSERT_EQ(out->Writes.size(), 1u);
  EXPECT_EQ(out->Writes[0], (Bytes{0, 1, 1}));
  EXPECT_TRUE(c.Flush()) << "the failed batches were dropped, nothing is pending";
}

}  // namespace
}  // namespace rtclib::rtc
