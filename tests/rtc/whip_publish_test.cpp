// The offers of WHIP sessions: the stream's own profile, and server-reflexive candidates through
// the STUN servers an earlier reply of the endpoint named.
#include "rtc/whip_publish.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/log.h"
#include "encoder/encoder.h"
#include "rtc/whip_scripted.h"
#include "rtclib/ice/relay.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using rtctest::Scripted;

rtc::WhipPublishSettings loopback() {
  rtc::WhipPublishSettings s;
  s.Whip.RequestTimeout = 5s;
  s.Whip.DeleteTimeout = 300ms;
  s.Peer.ICE.Addresses = {"127.0.0.1"};
  s.Peer.ICE.TCP = false;
  s.Peer.ICE.GatherTimeout = 2s;
  return s;
}

// The offers the endpoint received, in order.
std::vector<std::string> offers(const Scripted& ep) {
  std::vector<std::string> out;
  const auto log = ep.Log();
  for (const auto& r : log["requests"])
    if (r["method"] == "POST") out.push_back(r["body"]);
  return out;
}

capturing::H264Header encoderHeader() {
  auto enc = encoder::NewEncoder({1280, 720, 25, 2, 2000}, true);
  if (!enc) throw std::runtime_error(enc.error().Text());
  return (*enc)->Header();
}

capturing::H264Header withSPS(std::vector<uint8_t> nal) {
  capturing::H264Header h;
  h.SPS = {0, 0, 0, uint8_t(nal.size())};
  h.SPS.insert(h.SPS.end(), nal.begin(), nal.end());
  return h;
}

TEST(WhipPublish, OffersTheStreamsProfile) {
  Scripted ep;
  struct {
    const char* name;
    capturing::H264Header header;
    const char* profile;  // in the offer; nullptr: nothing is offered
    const char* error;
  } cases[] = {
      // x264 as the encoder opens it: constrained baseline (constraint_set0 and 1) at level 3.1.
      {"the encoder's SPS", encoderHeader(), "42c01f", "sdp: the answer accepts no H264 video"},
      {"high 4.0", withSPS({0x67, 0x64, 0x00, 0x28, 0xac}), "640028",
       "sdp: the answer accepts no H264 video"},
      {"no SPS: the default", {}, "42e01f", "sdp: the answer accepts no H264 video"},
      {"a PPS where the SPS goes", withSPS({0x68, 0xce, 0x3c, 0x80}), nullptr,
       "h264: not a sequence parameter set"},
      {"a cut length prefix", {{0, 0}, {}, {}}, nullptr, "h264: not a sequence parameter set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = offers(ep).size();
    // The endpoint's answer has no video: the session ends after the offer, which is all we need.
    auto got = rtc::PublishWhip(ep.Url("/ok/ep"), "", c.header, loopback());
    ASSERT_FALSE(got.Conn);
    EXPECT_EQ(got.Conn.error().Text(), c.error);
    auto sent = offers(ep);
    if (!c.profile) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NE(sent.back().find(std::string("packetization-mode=1;profile-level-id=") + c.profile + "\r\n"),
              std::string::npos)
        << sent.back();
  }
}

TEST(WhipPublish, NextSessionGathersThroughTheRepliesStunServers) {
  testsupport::Process stun(
      {"/usr/bin/python3", testsupport::SourceDir() + "/tests/rtclib/ice/stun_server.py"});
  auto port = stun.ReadLine(20s);
  ASSERT_TRUE(port) << stun.Stderr();
  // The STUN server sees the relay's back, as a server on the internet sees a NAT's outside: the
  // mapped address differs from the host candidate's.
  rtclib::testrelay::LossyRelay nat(0);
  nat.SetBehind(std::stoi(*port));
  Scripted ep;
  const std::string url = ep.Url(fmt::format("/stun/{}/ep", nat.FrontPort()));

  core::LogCapture capture;
  rtc::WhipSessions sessions(loopback());
  const auto header = encoderHeader();
  auto first = sessions.Publish(url, "", header);
  ASSERT_FALSE(first.Conn);
  ASSERT_TRUE(first.StunServers);
  EXPECT_EQ(*first.StunServers, std::vector<std::string>{fmt::format("127.0.0.1:{}", nat.FrontPort())});
  EXPECT_TRUE(capture.Contains(
      fmt::format("WHIP: the endpoint names STUN servers 127.0.0.1:{}; the next session gathers through them",
                  nat.FrontPort())));
  (void)sessions.Publish(url, "", header);
  // Another endpoint's sessions do not use what this one named.
  (void)sessions.Publish(ep.Url("/ok/ep"), "", header);

  auto sent = offers(ep);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find(" typ srflx"), std::string::npos) << "nothing was named before the first reply";
  const std::string srflx = fmt::format("127.0.0.1 {} typ srflx raddr 127.0.0.1 rport ", nat.BackPort());
  EXPECT_NE(sent[1].find(srflx), std::string::npos) << sent[1];
  EXPECT_EQ(sent[2].find(" typ srflx"), std::string::npos) << sent[2];
}

}  // namespace
