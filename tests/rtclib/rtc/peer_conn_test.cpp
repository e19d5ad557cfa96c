// The peer connection on its own: identity, demultiplexing, the bounded queue and its serve
// task, closing, liveness, and the candidate a client dials. Whole sessions against a media
// server are the publisher's tests.
#include "rtclib/rtc/peer_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/log.h"
#include "rtclib/media/format.h"
#include "rtclib/rtc/fixtures.h"

namespace rtclib::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// Gives the value of the first attribute with that name, or an empty string, so an empty result
// cannot tell an absent attribute from an empty one.
std::string attr(const media::Media& m, const std::string& name) {
  for (const auto& a : m.Attributes)
    if (a.Name == name) return a.Value;
  return "";
}

// Success becomes the empty string, so EXPECT_EQ against "" checks for success and shows the error
// text otherwise.
std::string errorText(const core::Status& st) {
  return st ? std::string() : st.error().Text();
}

// A peer connected over loopback TCP, and the other end of that connection.
struct Connected {
  std::shared_ptr<PeerConn> peer;
  // Shared, because the peer keeps the connection it serves.
  std::shared_ptr<FrameConn> conn;
  // The raw other end, so tests can read what the peer wrote, write bad frames, or close.
  std::unique_ptr<net::TcpConn> remote;
};

// Keys, when asked for, are preset before Serve, which is what makes the connected peer
// established rather than connected.
Connected connect(PeerSettings s = {}, bool presetKeys = false) {
  Connected c;
  c.peer = PeerConn::New(nullptr, NewStream("s"), nullptr, s);
  if (presetKeys) {
    EXPECT_TRUE(c.peer->PresetKeys());
  }
  auto [a, b] = testing::TcpPair();
  c.conn = std::make_shared<FrameConn>(std::move(a));
  c.remote = std::move(b);
  EXPECT_EQ(errorText(c.peer->Serve(c.conn)), "");
  return c;
}

TEST(PeerConn, IdentityCredentialsAndKeysAreFreshPerPeer) {
  // Two peers on the same stream name, to show that each draws its own identity, password and
  // keys.
  auto a = PeerConn::New(nullptr, NewStream("s"), nullptr);
  auto b = PeerConn::New(nullptr, NewStream("s"), nullptr);
  ASSERT_TRUE(a->PresetKeys());
  ASSERT_TRUE(b->PresetKeys());
  auto ma = a->CreateMediaOffer("sendonly", "video", media::H264());
  auto mb = b->CreateMediaOffer("sendonly", "video", media::H264());
  // The ID and password must be letters and digits only; the lengths checked below are 16 and 22.
  const std::regex alnum("[0-9A-Za-z]+");
  EXPECT_EQ(a->ID().size(), 16u);
  EXPECT_TRUE(std::regex_match(a->ID(), alnum));
  EXPECT_EQ(attr(ma, "ice-ufrag"), a->ID());
  EXPECT_EQ(attr(ma, "ice-pwd").size(), 22u);
  EXPECT_TRUE(std::regex_match(attr(ma, "ice-pwd"), alnum));
  EXPECT_NE(attr(ma, "ice-pwd"), attr(mb, "ice-pwd"));
  // The same SSRC in two sessions under one key would repeat the keystream.
  ASSERT_NE(attr(ma, "crypto"), "");
  // Two peers share a stream name and so could share an SSRC; the crypto lines must still differ.
  EXPECT_NE(attr(ma, "crypto"), attr(mb, "crypto"));
  EXPECT_EQ(attr(ma, "fingerprint"), "") << "keys in the SDP replace the DTLS fingerprint";
  EXPECT_EQ(a->State(), "idle");
  // Offline is false before any connection because liveness is only measured once one exists.
  EXPECT_FALSE(a->Offline()) << "no connection yet: the liveness clock has not started";
}

TEST(PeerConn, ConnectionMakesThePeerConnectedOrWithPresetKeysEstablished) {
  EXPECT_EQ(connect({}, false).peer->State(), "connected");
  EXPECT_EQ(connect({}, true).peer->State(), "established");
}

// Feeds single packets straight to ServePacket, on the served connection or on another one, and
// checks the returned error and how far Dropped rose.
TEST(PeerConn, DemultiplexesByTheFirstByteAndDropsWhatItCannotServe) {
  auto c = connect();
  auto [other, otherRemote] = testing::TcpPair();
  // A framed connection the peer never served; its reader is never started and it is used only as
  // a ServePacket argument.
  FrameConn stale(std::move(other));
  // A packet we cannot serve is dropped and counted; only a connection that is not ours ends
  // its reader (an error).
  struct Case {
    const char* name;
    Bytes packet;
    // Whether the packet arrives on the connection the peer serves; when false, every case expects
    // "stale connection" and no drop.
    bool onCurrent;
    std::string error;
    bool dropped;
  } cases[] = {
      {"empty", {}, true, "", true},
      {"STUN before negotiation is no fault",
       {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42},
       true,
       "",
       false},
      {"DTLS from another connection", {25, 0xfe, 0xfd}, false, "stale connection", false},
      {"STUN from a connection the peer does not serve",
       {0x00, 0x01, 0x00, 0x00},
       false,
       "stale connection",
       false},
      {"first byte 64", {64, 1, 2, 3}, true, "", true},
      {"first byte 255", {255}, true, "", true},
      {"RTP before keys", {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7}, true, "", true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    opt::PacketConn& on = k.onCurrent ? static_cast<opt::PacketConn&>(*c.conn) : stale;
    // Dropped is a running total, so only its rise across one call is compared.
    const auto before = c.peer->Dropped();
    EXPECT_EQ(errorText(c.peer->ServePacket(k.packet, on)), k.error);
    EXPECT_EQ(c.peer->Dropped() - before, k.dropped ? 1u : 0u);
  }
}

TEST(PeerConn, STUNItCannotParseIsDroppedAfterNegotiationToo) {
  // Negotiated (only then are STUN packets parsed), then connected.
  Connected c;
  // Negotiating against a second peer's offer gives this peer the state in which STUN packets are
  // parsed.
  c.peer = PeerConn::New(nullptr, NewStream("s"), nullptr);
  auto remote = PeerConn::New(nullptr, NewStream("r"), nullptr);
  auto offer = media::NewSession(remote->ID());
  offer.Media.push_back(remote->CreateMediaOffer("sendonly", "video", media::H264()));
  auto answer = c.peer->Negotiate(offer);
  ASSERT_TRUE(answer) << answer.error().Text();
  auto [a, b] = testing::TcpPair();
  c.conn = std::make_shared<FrameConn>(std::move(a));
  c.remote = std::move(b);
  ASSERT_EQ(errorText(c.peer->Serve(c.conn)), "");
  // A Binding request head: type, length 0, then the cookie and a transaction ID.
  const Bytes head{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Zeroing one cookie byte makes the head fail the cookie check.
  Bytes noCookie = head;
  noCookie[4] = 0;
  Bytes trailing = head;
  // Two bytes past the declared length of 0, so the length no longer matches the packet.
  trailing.insert(trailing.end(), {0xde, 0xad});
  // A Binding error response "487 role conflict" without integrity: it cannot be trusted.
  Bytes errorResponse = head;
  // The type bytes and a length of 8 that covers exactly the one 8-byte attribute appended below.
  errorResponse[0] = 0x01;
  errorResponse[1] = 0x11;
  errorResponse[3] = 8;
  errorResponse.insert(errorResponse.end(), {0x00, 0x09, 0x00, 0x04, 0, 0, 4, 87});
  for (auto [name, packet] : {std::pair{"no magic cookie", noCookie}, std::pair{"trailing bytes", trailing},
                              std::pair{"error response without integrity", errorResponse}}) {
    SCOPED_TRACE(name);
    const auto before = c.peer->Dropped();
    EXPECT_EQ(errorText(c.peer->ServePacket(packet, *c.conn)), "");
    EXPECT_EQ(c.peer->Dropped() - before, 1u);
  }
}

// Two ways the connection dies under an established peer; each must make the next Send fail with
// the lost connection's cause without changing the peer's state.
TEST(PeerConn, ALostConnectionFailsSendAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Connected&)> cut;
  } cases[] = {
      {"remote closes", [](Connected& c) { (void)c.remote->Close(); }},
      {"remote sends a frame too long",
       [](Connected& c) {
         // Length field 0xFFFF with three body bytes is pending far beyond the reader's bound, so
         // the reader ends with "packet too long".
         Bytes junk{0xff, 0xff, 1, 2, 3};
         ASSERT_TRUE(c.remote->Write(junk));
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    core::LogCapture log;
    // Preset keys make the peer established, the state that must survive the loss.
    auto c = connect({}, true);
    ASSERT_TRUE(c.peer->Send({[](std::vector<uint8_t>& buf) { buf.push_back(1); }}));
    k.cut(c);
    // The log line shows that the serve side has seen the loss; without waiting, Send could still
    // succeed.
    ASSERT_TRUE(log.WaitFor(c.peer->String() + " connection lost: ", 30000));
    auto st = c.peer->Send({[](std::vector<uint8_t>& buf) { buf.push_back(2); }});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("connection lost: ", 0), 0u) << st.error().Text();
    EXPECT_EQ(c.peer->State(), "established") << "the owner decides what follows";
    EXPECT_TRUE(c.peer->Close());
    // Even after Close, Send reports the connection loss, not that the peer is closed.
    EXPECT_EQ(errorText(c.peer->Send({})).rfind("connection lost: ", 0), 0u) << "the cause stays";
  }
}

TEST(PeerConn, AFullQueueIsAnErrorAndCloseNeverWaitsOnIt) {
  PeerSettings s;
  // A queue of eight, filled exactly by the eight-packer batch below.
  s.QueueSize = 8;
  auto c = connect(s);
  // A packer that holds the serve task until released: nothing more leaves the queue.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The serve task calls this packer and then waits on the shared future, so no later packer
  // leaves the queue until release.
  ASSERT_TRUE(c.peer->Send({[&](std::vector<uint8_t>& buf) {
    entered.set_value();
    released.wait();
    buf.push_back(1);
  }}));
  // Waits until the first batch is inside the serve task, so it no longer counts against the
  // queue.
  entered.get_future().wait();
  opt::PackFuncs eight(8, [](std::vector<uint8_t>& buf) { buf.push_back(2); });
  ASSERT_TRUE(c.peer->Send(eight));
  EXPECT_EQ(errorText(c.peer->Send({[](std::vector<uint8_t>& buf) { buf.push_back(3); }})),
            "channel overflow");

  // Close starts while the serve task is still held, before release.
  auto closed = std::async(std::launch::async, [&] { return c.peer->Close(); });
  release.set_value();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(errorText(c.peer->Send({[](std::vector<uint8_t>& buf) { buf.push_back(4); }})), "peer closed");
  // Wait returns once the serve task has ended.
  c.peer->Wait();
  // The serve task closed the connection on its way out.
  uint8_t b[64];
  (void)c.remote->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  // Reads until end of stream or an error, which shows the connection was closed.
  for (;;) {
    auto n = c.remote->Read(b);
    if (!n || *n == 0) break;
  }
  EXPECT_EQ(c.peer->State(), "closed");
}

TEST(PeerConn, CloseStillWritesWhatIsQueued) {
  auto c = connect();
  // Fifty 4-byte packets marked by 0xAB, to tell them apart from the peer's own frames.
  opt::PackFuncs fifty(50, [](std::vector<uint8_t>& buf) { buf.insert(buf.end(), {0xAB, 1, 2, 3}); });
  ASSERT_TRUE(c.peer->Send(fifty));
  EXPECT_TRUE(c.peer->Close());
  c.peer->Wait();
  // Read to the end: the frames that are ours, among the peer's own connectivity checks.
  std::vector<uint8_t> got;
  uint8_t b[4096];
  (void)c.remote->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  for (;;) {
    auto n = c.remote->Read(b);
    if (!n || *n == 0) break;
    got.insert(got.end(), b, b + *n);
  }
  int ours = 0;
  // Walks the 2-byte big-endian length prefixes: a frame of length 4 starting 0xAB is ours, and
  // any other frame is skipped by its length.
  for (size_t at = 0; at + 2 <= got.size();) {
    const size_t len = size_t(got[at]) << 8 | got[at + 1];
    if (len == 4 && at + 2 < got.size() && got[at + 2] == 0xAB) ours++;
    at += 2 + len;
  }
  EXPECT_EQ(ours, 50);
}

TEST(PeerConn, AClosedPeerRefusesAndClosesANewConnection) {
  auto peer = PeerConn::New(nullptr, NewStream("s"), nullptr);
  EXPECT_TRUE(peer->Close());
  // A second Close on a closed peer still succeeds.
  EXPECT_TRUE(peer->Close()) << "Close is idempotent";
  auto [a, remote] = testing::TcpPair();
  auto conn = std::make_shared<FrameConn>(std::move(a));
  // Serve on a closed peer is refused, and the peer closes the connection it was given.
  EXPECT_EQ(errorText(peer->Serve(conn)), "peer closed");
  uint8_t b[8];
  (void)remote->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  // Nothing ever comes on that connection, so the read ends with an error or 0 bytes.
  auto n = remote->Read(b);
  EXPECT_TRUE(!n || *n == 0) << "the refused connection is closed";
}

TEST(PeerConn, LivenessStartsWithTheConnection) {
  core::LogCapture log;
  PeerSettings s;
  // Short settings so the first liveness check falls due within a tenth of a second.
  s.Tick = 20ms;
  s.FirstCheck = 100ms;
  auto c = connect(s);
  // Nobody answers the peer's checks, so the liveness rule closes it and Wait returns.
  c.peer->Wait();  // the liveness rule closes the peer: nobody ever sends a check
  EXPECT_EQ(c.peer->State(), "closed");
  auto lines = log.Lines();
  const std::string offline = c.peer->String() + " offline, closing";
  // The offline line is logged exactly once, even though the tick repeats every 20 ms.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(offline) != l.npos; }),
            1);
}

TEST(TCPCandidate, TakesTheFirstTCPCandidateAndSkipsUDP) {
  const std::string udp = "1 1 udp 2130706431 127.0.0.1 5000 typ host";
  // Spelled in upper case, to show the transport match ignores case.
  const std::string tcp = "2 1 TCP 2128609279 127.0.0.1 6000 typ host tcptype passive";
  struct Case {
    const char* name;
    std::vector<std::string> session, media;
    std::string want;  // address:port, or the error
  } cases[] = {
      {"none", {}, {}, "bad candidate attribute"},
      {"only UDP", {}, {udp}, "bad candidate attribute"},
      {"UDP before TCP", {}, {udp, tcp}, "127.0.0.1:6000"},
      {"session level first", {tcp}, {"3 1 tcp 1 10.0.0.1 7000 typ host"}, "127.0.0.1:6000"},
      {"malformed", {}, {"1 1 tcp"}, "bad candidate attribute"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    media::Session s;
    for (const auto& v : k.session) s.Attributes.push_back({"candidate", v});
    media::Media m;
    for (const auto& v : k.media) m.Attributes.push_back({"candidate", v});
    s.Media.push_back(m);
    auto c = TCPCandidate(s);
    // One string for both outcomes: address and port on success, the error text otherwise.
    EXPECT_EQ(c ? c->Address + ":" + std::to_string(c->Port) : c.error().Text(), k.want);
  }
}

}  // namespace
}  // namespace rtclib::rtc
