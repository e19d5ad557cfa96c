/*
 * Checks how Transport registers peers and lists candidates, how IsGlobalUnicast classifies
 * addresses, and how HostIP and the default config address relate. For IDs, the test scripts the
 * NewID callback and checks that addPeer keeps drawing until no registered peer holds the ID. It
 * also checks that GotPeer is called with each added peer, that Find looks peers up by ID, and
 * that add and remove are logged.
 */
#include "rtclib/rtc/transport.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/log.h"
#include "rtclib/rtc/fixtures.h"

namespace rtclib::rtc {
namespace {

TEST(Transport, PeersGetIDsNoRegisteredPeerHas) {
  core::LogCapture log;
  Transport t;
  // Scripted draws: p1 takes the first "a". p2 draws "a" twice, both taken, then "b". After p1 is
  // removed, p3's next draw of "a" is accepted. "c" is never reached.
  std::deque<std::string> ids{"a", "a", "a", "b", "a", "c"};
  t.NewID = [&] {
    // Each draw is popped, so a rejected ID is consumed and the next call returns the following
    // entry.
    auto id = ids.front();
    ids.pop_front();
    return id;
  };
  std::vector<std::string> got;
  t.GotPeer = [&](const std::shared_ptr<Peer>& p) { got.push_back(p->ID()); };
  auto p1 = std::make_shared<testing::RecordingPeer>(), p2 = std::make_shared<testing::RecordingPeer>(),
       p3 = std::make_shared<testing::RecordingPeer>();
  t.addPeer(p1);
  t.addPeer(p2);
  EXPECT_EQ(p1->ID(), "a");
  EXPECT_EQ(p2->ID(), "b") << "a taken ID is drawn again";
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.Find("b"), p2);
  EXPECT_TRUE(log.Contains("Transport: add peer a"));

  t.removePeer(p1);
  EXPECT_TRUE(log.Contains("Transport: remove peer a"));
  EXPECT_EQ(t.Find("a"), nullptr);
  t.addPeer(p3);
  EXPECT_EQ(p3->ID(), "a") << "a removed peer's ID is free again";

  // Registered under random IDs by default.
  Transport plain;
  // Without a NewID callback, the default source gives IDs of 16 characters.
  auto p4 = std::make_shared<testing::RecordingPeer>();
  plain.addPeer(p4);
  EXPECT_EQ(p4->ID().size(), 16u);
  EXPECT_EQ(plain.Find(p4->ID()), p4);
}

TEST(Transport, Candidates) {
  Transport t;
  EXPECT_TRUE(t.Candidates().empty());
  std::vector<rtp::Attr> c{{"candidate", "1 1 tcp 2130706431 192.0.2.5 443 typ host tcptype passive"}};
  t.SetCandidates(c);
  EXPECT_EQ(t.Candidates(), c);
}

TEST(HostIP, GlobalUnicastAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.5", true},
      {"10.1.2.3", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:db8::1", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"not an ip", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(IsGlobalUnicast(ip), want) << ip;

  auto ip = HostIP();
  // Both outcomes are accepted here: the unspecified address, or an address that IsGlobalUnicast
  // accepts.
  EXPECT_TRUE(ip == "0.0.0.0" || IsGlobalUnicast(ip)) << ip;
  const auto& addr = DefaultTransportConfig().Address;
  // The default address uses port 0 and contains the host IP.
  EXPECT_TRUE(addr.ends_with(":0")) << addr;
  EXPECT_NE(addr.find(ip), std::string::npos) << addr;
}

}  // namespace
}  // namespace rtclib::rtc
