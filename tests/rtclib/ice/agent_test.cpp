// The controlling agent against aioice's controlled agent on 127.0.0.1, and the candidate
// arithmetic of RFC 8445.
#include "rtclib/ice/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <future>

#include "rtclib/ice/relay.h"
#include "support/process.h"

namespace rtclib::ice {
namespace {

using namespace std::chrono_literals;

// The expected values follow RFC 8445's 2^24·type + 2^8·local + (256 − component) for component 1.
// Host UDP is 126·16777216 + 65535·256 + 255 = 2130706431; the srflx and prflx rows use type
// preferences 100 and 110 instead.
TEST(Candidate, PrioritiesFollowTheRFC) {
  struct Case {
    const char* name;
    CandidateType type;
    Protocol transport;
    TCPType tcp;
    uint16_t local;
    uint32_t want;
  } cases[] = {
      // (2^24)*126 + (2^8)*65535 + 255
      {"host udp", CandidateType::Host, Protocol::UDP, TCPType::None, 65535, 2130706431},
      {"srflx udp", CandidateType::ServerReflexive, Protocol::UDP, TCPType::None, 65535, 1694498815},
      {"prflx udp", CandidateType::PeerReflexive, Protocol::UDP, TCPType::None, 65535, 1862270975},
      // type 90; direction 6 (active) or 4 (passive) in the top 3 bits of the local preference
      {"host tcp active", CandidateType::Host, Protocol::TCP, TCPType::Active, 65535, 1524629503},
      {"host tcp passive", CandidateType::Host, Protocol::TCP, TCPType::Passive, 65535, 1520435199},
  };
  // For the TCP rows, 1524629503 − 90·2^24 − 255 leaves 57343·256. 57343 is 6·2^13 plus 8191, the
  // low 13 bits of 65535; passive gives 4·2^13 + 8191 = 40959.
  for (const auto& c : cases) EXPECT_EQ(Priority(c.type, c.transport, c.tcp, c.local), c.want) << c.name;
  // RFC 8445 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0)
  EXPECT_EQ(PairPriority(10, 20), (uint64_t(10) << 32) + 40);
  // Swapping the arguments changes only the last bit, which is set when the first (G) is the
  // larger.
  EXPECT_EQ(PairPriority(20, 10), (uint64_t(10) << 32) + 41);
}

// Every value must parse as a candidate attribute. FromAttr then takes only component-1 UDP or TCP
// candidates with an IP address, and for TCP a tcptype; whatever it takes must print back to the
// same text.
TEST(Candidate, ReadsOnlyWhatItCanReach) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"1 1 udp 2130706431 127.0.0.1 4000 typ host", true},
      {"2 1 tcp 1518280447 127.0.0.1 4001 typ host tcptype passive", true},
      {"3 1 udp 1694498815 192.0.2.1 4000 typ srflx raddr 127.0.0.1 rport 4000", true},
      {"4 2 udp 2130706430 127.0.0.1 4001 typ host", false},   // RTCP component: rtcp-mux
      {"5 1 udp 2130706431 0a1b.local 4000 typ host", false},  // mDNS name
      {"6 1 tcp 1518280447 127.0.0.1 4001 typ host", false},   // no tcptype
      {"7 1 sctp 2130706431 127.0.0.1 4000 typ host", false},
  };
  for (const auto& c : cases) {
    auto a = media::ParseCandidateAttr(c.value);
    ASSERT_TRUE(a) << c.value;
    auto got = FromAttr(*a);
    EXPECT_EQ(bool(got), c.ok) << c.value;
    if (got) {
      // Both sides go through String, since String normalizes the transport's case and the raw
      // input would not compare equal.
      EXPECT_EQ(media::ParseCandidateAttr(got->String())->String(), a->String()) << c.value;
    }
  }
}

// A latch for the agent's handlers.
template <typename T>
struct Latch {
  std::promise<T> p;
  std::future<T> f = p.get_future();
  std::once_flag once;
  // call_once lets only the first Set reach the promise, so a second call from a handler is
  // ignored instead of making set_value throw.
  void Set(T v) {
    std::call_once(once, [&] { p.set_value(std::move(v)); });
  }
  // Returns nullopt if nothing was set within t; get consumes the future, so a Wait that returned
  // a value cannot be repeated.
  std::optional<T> Wait(std::chrono::milliseconds t) {
    if (f.wait_for(t) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
};

AgentSettings loopbackSettings() {
  AgentSettings s;
  s.Addresses = {"127.0.0.1"};
  s.TCP = false;
  s.GatherTimeout = 1s;
  s.Consent = 100ms;
  s.ConsentLapse = 600ms;
  return s;
}

// Path of a Python helper script under SOURCE_DIR.
std::string script(const char* name = "aioice_peer.py") {
  return std::string(SOURCE_DIR) + "/" + name;
}

TEST(Agent, ConnectsToAioiceCarriesPacketsAndFailsWhenConsentLapses) {
  Latch<std::string> echoed;
  Latch<std::string> failed;
  AgentHandlers h;
  h.Packet = [&](std::span<uint8_t> p) { echoed.Set(std::string(p.begin(), p.end())); };
  h.Failed = [&](const core::Error& e) { failed.Set(e.Text()); };
  auto agent = Agent::New(loopbackSettings(), h);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto locals = (*agent)->LocalCandidates();
  ASSERT_EQ(locals.size(), 1u) << "gathering is limited to 127.0.0.1";
  EXPECT_EQ(locals[0].Address, "127.0.0.1");

  // The peer script gets our ufrag, password and candidate lines as arguments. It answers with one
  // JSON line holding its ufrag, pwd and candidates, and later with a "connected" line.
  std::vector<std::string> argv{
      "/usr/bin/python3", script(), (*agent)->LocalCreds().ufrag,
      std::string((*agent)->LocalCreds().password.begin(), (*agent)->LocalCreds().password.end())};
  for (const auto& c : locals) argv.push_back(c.String());
  testsupport::Process peer(argv);
  auto line = peer.ReadLine(20s);
  ASSERT_TRUE(line) << peer.Stderr();
  auto info = nlohmann::json::parse(*line);
  std::vector<Candidate> remote;
  for (const auto& v : info["candidates"]) {
    auto a = media::ParseCandidateAttr(v.get<std::string>());
    ASSERT_TRUE(a);
    auto c = FromAttr(*a);
    ASSERT_TRUE(c);
    remote.push_back(*c);
  }
  auto pwd = info["pwd"].get<std::string>();
  // Every remote candidate must pass FromAttr; the peer's password is handed over as stun::Bytes.
  ASSERT_TRUE(
      (*agent)->Start({info["ufrag"].get<std::string>(), stun::Bytes(pwd.begin(), pwd.end())}, remote));
  ASSERT_TRUE((*agent)->WaitConnected()) << peer.Stderr();
  auto connected = peer.ReadLine(10s);
  ASSERT_TRUE(connected) << peer.Stderr();
  EXPECT_EQ(*connected, "connected") << "the controlled side saw our nomination";
  auto selected = (*agent)->Selected();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->Remote.Address, "127.0.0.1");

  // A datagram that is not STUN goes over the selected pair and comes back.
  const std::string hello = "\x80hello";
  // The first byte 0x80 has its top two bits set, which a STUN message never has, so the datagram
  // counts as data. The peer echoes it back, and the Packet handler latches it.
  ASSERT_TRUE((*agent)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  EXPECT_EQ(echoed.Wait(10s), hello);

  // Consent is refreshed while the peer answers; once it is gone the session fails.
  EXPECT_FALSE(failed.Wait(0ms));
  // Once the peer is gone, failure must arrive through the Failed handler as ErrConsentLost, and
  // Write keeps returning that error.
  peer.Kill();
  EXPECT_EQ(failed.Wait(10s), ErrConsentLost.Text());
  EXPECT_EQ((*agent)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).error(),
            ErrConsentLost);
  // Close succeeds on both calls.
  EXPECT_TRUE((*agent)->Close());
  EXPECT_TRUE((*agent)->Close()) << "idempotent";
}

// The STUN server prints its port on its first line. The relay with share 0 drops nothing and
// forwards to that port, so the server reports the relay's back port as the mapped address.
TEST(Agent, GathersAServerReflexiveCandidateBehindATranslator) {
  testsupport::Process server({"/usr/bin/python3", script("stun_server.py")});
  auto port = server.ReadLine(20s);
  ASSERT_TRUE(port) << server.Stderr();
  // The server sees the relay's back, as a server on the internet sees a NAT's outside.
  testrelay::LossyRelay nat(0);
  nat.SetBehind(std::stoi(*port));
  auto s = loopbackSettings();
  // The relay's front is the agent's only STUN server, so the binding request reaches the server
  // from the back port.
  s.STUNServers = {fmt::format("127.0.0.1:{}", nat.FrontPort())};
  s.TCP = true;
  auto agent = Agent::New(s, {});
  ASSERT_TRUE(agent) << agent.error().Text();
  auto locals = (*agent)->LocalCandidates();
  // With TCP on, gathering yields three candidates: the UDP host first, the server reflexive one,
  // and a TCP host.
  ASSERT_EQ(locals.size(), 3u);
  const auto& host = locals[0];
  EXPECT_EQ(host.Type, CandidateType::Host);
  const Candidate* srflx = nullptr;
  const Candidate* tcp = nullptr;
  for (const auto& c : locals) {
    if (c.Type == CandidateType::ServerReflexive) srflx = &c;
    if (c.Transport == Protocol::TCP) tcp = &c;
  }
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->Address, "127.0.0.1");
  EXPECT_EQ(srflx->Port, nat.BackPort());
  EXPECT_EQ(srflx->RelatedAddress, host.Address);
  EXPECT_EQ(srflx->RelatedPort, host.Port);
  // The srflx priority is below the host's, as type preference 100 is below 126 in the first test.
  EXPECT_LT(srflx->Priority, host.Priority);
  ASSERT_TRUE(tcp);
  // The active TCP candidate advertises port 9 in its attribute, the placeholder port RFC 6544
  // uses for active candidates.
  EXPECT_EQ(tcp->Attr().String(),
            fmt::format("{} 1 TCP {} 127.0.0.1 9 typ host tcptype active", tcp->Foundation, tcp->Priority));
}

TEST(Agent, FailsWhenNoCheckIsAnswered) {
  Latch<std::string> failed;
  AgentHandlers h;
  h.Failed = [&](const core::Error& e) { failed.Set(e.Text()); };
  auto s = loopbackSettings();
  // A 20 ms RTO with three transmits keeps the unanswered checks short, so ErrChecksFailed comes
  // well within the waits.
  s.RTO = 20ms;
  s.MaxTransmits = 3;
  auto agent = Agent::New(s, h);
  ASSERT_TRUE(agent);
  // A UDP socket that never answers: a port we hold ourselves.
  auto silent = UDPConn::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  // The remote candidate is built by hand with only address, port, priority and foundation, and
  // the remote password is 24 'p' bytes.
  Candidate c;
  c.Address = "127.0.0.1";
  c.Port = (*silent)->Port();
  c.Priority = 1;
  c.Foundation = "x";
  ASSERT_TRUE((*agent)->Start({"ufrag", stun::Bytes(24, 'p')}, {c}));
  // The failure must show both as WaitConnected's error and through the Failed handler.
  EXPECT_EQ((*agent)->WaitConnected().error(), ErrChecksFailed);
  EXPECT_EQ(failed.Wait(10s), ErrChecksFailed.Text());
}

}  // namespace
}  // namespace rtclib::ice
