// Two peers of a media server over real loopback TCP: framed connections, SRTP sessions and
// one stream whose origin is the first peer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "rtclib/opt/closed.h"
#include "rtclib/rtc/fixtures.h"
#include "rtclib/rtc/frame_conn.h"
#include "rtclib/rtc/stream.h"

namespace rtclib::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

std::shared_ptr<rtp::Cipher> keys(uint8_t fill) {
  return *rtp::NewCipher(rtp::DefaultProtectionProfile, Bytes(30, fill));
}

std::shared_ptr<rtp::Source> source(uint32_t ssrc) {
  auto s = std::make_shared<rtp::Source>();
  s->SSRC = ssrc;
  return s;
}

struct Received {
  uint8_t Type;
  rtp::Time Time;
  uint32_t SSRC;
  Bytes Payload;
  bool operator==(const Received&) const = default;
};

// One end of a framed connection with an RTP session on it; keeps what it receives.
struct Endpoint : Peer {
  FrameConn conn;
  rtp::Session session{conn};
  std::future<core::Status> reader;
  // What to do with a received packet; keeping it by default.
  std::function<core::Status(rtp::RTP&)> OnRTP;

  Endpoint(std::unique_ptr<net::TcpConn> c, std::shared_ptr<rtp::Source> local,
           std::shared_ptr<rtp::Source> remote, uint8_t sendKey, uint8_t receiveKey)
      : conn(std::move(c)) {
    session.AddLocal(std::move(local));
    session.AddRemote(std::move(remote));
    session.SetCipher(keys(sendKey), keys(receiveKey));
    session.ServeRTP = [this](const std::shared_ptr<rtp::Source>&, rtp::RTP& p) -> core::Status {
      if (OnRTP) return OnRTP(p);
      std::lock_guard lock(mu_);
      got_.push_back(Received{p.Type, p.Time, p.SSRC, Bytes(p.Payload.begin(), p.Payload.end())});
      cv_.notify_all();
      return {};
    };
  }

  void Run(std::shared_ptr<Peer> self) {
    reader = std::async(std::launch::async, [this, self] { return conn.Serve(self); });
  }
  core::Status Stop() {
    conn.Shutdown();
    if (reader.wait_for(10s) != std::future_status::ready) return core::Fail("reader did not end");
    auto st = reader.get();
    conn.Close();
    return st;
  }

  std::string ID() const override { return "endpoint"; }
  void SetID(std::string) override {}
  core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn&) override {
    return session.ServePacket(packet);
  }

  std::vector<Received> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

TEST(Peers, StreamForwardsOnePeersPacketsToTheOtherAndNeverBack) {
  auto stream = NewStream("room");
  auto track = stream->TrackByName("H264");
  const uint32_t ssrcA = 1001, ssrcB = 1002;

  struct Side {
    std::shared_ptr<Endpoint> client, server;
    std::shared_ptr<Sender> sender;
  };
  auto side = [&](uint32_t clientSSRC) {
    auto [c, s] = testing::TcpPair();
    Side out;
    if (!c) return out;
    auto local = source(track->Source.SSRC);
    out.client =
        std::make_shared<Endpoint>(std::move(c), source(clientSSRC), source(track->Source.SSRC), 1, 2);
    out.server = std::make_shared<Endpoint>(std::move(s), local, source(clientSSRC), 2, 1);
    out.sender = std::make_shared<Sender>(out.server->session, local, track, H264(), out.server.get());
    // What a server peer receives goes into the stream with the peer as origin.
    out.server->OnRTP = [&stream, &track, peer = out.server.get()](rtp::RTP& p) -> core::Status {
      auto st = stream->SendRTP(peer, *track, p);
      if (!st && st.error().Text() == "stale origin") return {};
      return st;
    };
    return out;
  };
  Side a = side(ssrcA), b = side(ssrcB);
  ASSERT_TRUE(a.client && b.client);
  for (auto* s : {&a, &b}) {
    s->client->Run(s->client);
    s->server->Run(s->server);
    s->sender->Start();
  }
  stream->SetAvailableFormats(a.server.get(), {H264()});

  const Bytes sps{0x67, 0x42, 0xC0, 0x1F}, pps{0x68, 0xCE, 0x3C, 0x80}, idr{0x65, 0x88, 0x84, 0x00, 0x21};
  auto publish = [&](Endpoint& from, uint32_t ssrc, const Bytes& payload, bool mark) {
    rtp::RTP p;
    p.Type = 96;
    p.Time = 3000;
    p.SSRC = ssrc;
    p.Mark = mark;
    p.Payload = payload;
    ASSERT_TRUE(from.session.SendRTP(p));
  };
  publish(*a.client, ssrcA, sps, false);
  publish(*a.client, ssrcA, pps, false);
  publish(*a.client, ssrcA, idr, true);
  // B publishes too, but is not the origin: its packets go nowhere.
  publish(*b.client, ssrcB, idr, true);

  auto got = b.client->WaitFor(3);
  const uint32_t ssrc = track->Source.SSRC;
  // The new origin reset the senders: B's timestamps go on half a second after its last (0).
  EXPECT_EQ(got, (std::vector<Received>{
                     {120, 45000, ssrc, sps}, {120, 45000, ssrc, pps}, {120, 45000, ssrc, idr}}));
  // Forwarding is done by the time B's packets were written: A's sender was never handed one.
  EXPECT_EQ(a.sender->Snapshot().Packets, 0u);
  EXPECT_EQ(b.sender->Snapshot().Packets, 3u);
  EXPECT_TRUE(a.client->Got().empty());
  EXPECT_EQ(track->Bootstrap(), "3kc");

  for (auto* s : {&a, &b}) {
    s->sender->Stop();
    for (auto* e : {s->client.get(), s->server.get()}) {
      auto st = e->Stop();
      ASSERT_FALSE(st);
      // Our own shutdown, or the other end's that came first.
      EXPECT_TRUE(opt::IsClosed(st.error())) << st.error().Text();
    }
  }
  EXPECT_EQ(b.client->Got().size(), 3u) << "B's own packet never came back to it";
}

}  // namespace
}  // namespace rtclib::rtc
