// The WebRTC publisher: how pictures become RTP packets, and whole sessions against the test
// media server (tools/mediaserver), which checks ICE, decrypts SRTP with libsrtp and records
// through ffmpeg.
#include "rtc/publish.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "encoder/encoder.h"
#include "rtclib/rtp/h264/h264.h"
#include "support/mediaserver.h"

namespace {

using namespace std::chrono_literals;
using capturing::H264Header;
using capturing::H264Picture;
using capturing::NalUnit;
using rtclib::rtp::RTP;

// A stored NAL unit: 4-byte big-endian length, then the header byte and `size - 1` filler bytes.
NalUnit unit(uint8_t header, size_t size) {
  NalUnit u = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), header};
  for (size_t i = 1; i < size; i++) u.push_back(uint8_t(i * 7));
  return u;
}

std::vector<uint8_t> bytes(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

TEST(Packetize, KeyPictureSendsItsParameterSetsThenFragmentsWithoutPrefixes) {
  H264Header h{unit(0x67, 20), unit(0x68, 6), unit(0x06, 10)};
  NalUnit idr = unit(0x65, 5000);
  H264Picture pic{.Pts = 1000, .Payload = {idr}, .KeyFrame = true};
  std::vector<RTP> out;
  rtc::Packetize(h, pic, out);

  ASSERT_EQ(out.size(), 2u + 5u);  // SPS, PPS, then 5000 bytes in fragments of at most 1200
  EXPECT_EQ(bytes(out[0].Payload), std::vector<uint8_t>(h.SPS.begin() + 4, h.SPS.end()));
  EXPECT_EQ(bytes(out[1].Payload), std::vector<uint8_t>(h.PPS.begin() + 4, h.PPS.end()));
  EXPECT_TRUE(out[0].CodecData && out[1].CodecData);
  std::vector<uint8_t> joined = {0x65};
  for (size_t i = 2; i < out.size(); i++) {
    SCOPED_TRACE(i);
    auto p = rtclib::rtp::h264::ParsePacket(out[i].Payload);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->FUHeader & 0x1f, 5);
    EXPECT_EQ((p->Flags & p->FlagStart) != 0, i == 2);
    EXPECT_EQ((p->Flags & p->FlagEnd) != 0, i == out.size() - 1);
    EXPECT_TRUE(out[i].Keyframe);
    joined.insert(joined.end(), out[i].Payload.begin() + 2, out[i].Payload.end());
  }
  EXPECT_EQ(joined, std::vector<uint8_t>(idr.begin() + 4, idr.end()));
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].Mark, i == out.size() - 1) << i;
    EXPECT_EQ(out[i].Time, 90000u);
    EXPECT_TRUE(out[i].Held) << "a packet must own its bytes: the encoder reuses its buffers";
  }
}

TEST(Packetize, UnitsUpToTheFragmentSizeGoWholeAndLongerOnesInFragments) {
  struct Case {
    const char* name;
    size_t size;  // without the prefix
    size_t packets;
    bool fragmented;
  } cases[] = {
      {"one below the fragment size", 1199, 1, false},
      {"exactly the fragment size", 1200, 1, false},  // one FU-A with start and end is not allowed
      {"one above", 1201, 2, true},
      {"two fragments exactly", 2400, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RTP> out;
    rtc::Packetize({}, H264Picture{.Pts = 40, .Payload = {unit(0x41, c.size)}}, out);
    ASSERT_EQ(out.size(), c.packets);
    size_t carried = 0;
    for (const auto& p : out) {
      EXPECT_EQ(p.Payload[0] & 0x1f, c.fragmented ? 28 : 1);
      EXPECT_FALSE(p.Keyframe || p.CodecData);
      carried += p.Payload.size() - (c.fragmented ? 2 : 0);
    }
    EXPECT_EQ(carried, c.fragmented ? c.size - 1 : c.size);
    EXPECT_TRUE(out.back().Mark);
  }
}

TEST(Packetize, SkipsSEIAndEmptyUnitsAndStampsThePictureTime) {
  std::vector<RTP> out;
  rtc::Packetize({}, H264Picture{.Pts = 0, .Payload = {unit(0x06, 30)}}, out);
  EXPECT_TRUE(out.empty()) << "a picture of only SEI sends nothing";

  rtc::Packetize({}, H264Picture{.Pts = 0, .Payload = {NalUnit{0, 0, 0, 0}, unit(0x06, 9), unit(0x41, 50)}},
                 out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Mark);

  struct Case {
    int64_t pts;
    uint32_t time;
  } times[] = {{0, 0}, {1000, 90000}, {33, 2970}, {47721858, 4294967220u}, {47721859, 14}, {-1, 4294967206u}};
  for (const auto& c : times) {
    rtc::Packetize({}, H264Picture{.Pts = c.pts, .Payload = {unit(0x41, 50)}}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Time, c.time) << c.pts;
  }
}

TEST(Redacted, HidesKeysAndPasswordsAndKeepsTheRest) {
  rtclib::media::Session s;
  s.Attributes = {{"ice-pwd", "sessionsecret"}};
  rtclib::media::Media m;
  m.Attributes = {
      {"crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3|2^31"},
      {"ice-ufrag", "abcd"},
      {"ice-pwd", "mediasecret"}};
  s.Media.push_back(m);
  std::string text = rtclib::media::Write(rtc::Redacted(s));
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("QUJD"), std::string::npos) << text;
  EXPECT_NE(text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:(hidden)|2^31"), std::string::npos) << text;
  EXPECT_NE(text.find("a=ice-ufrag:abcd"), std::string::npos) << text;
}

TEST(KeyframeGate, LetsOneRequestThroughPerGap) {
  rtc::KeyframeGate slow(1h);
  EXPECT_FALSE(slow.Take());
  slow.Request();
  slow.Request();
  EXPECT_TRUE(slow.Take());
  EXPECT_FALSE(slow.Take());
  slow.Request();  // within the gap
  EXPECT_FALSE(slow.Take());

  rtc::KeyframeGate fast(0ms);
  fast.Request();
  EXPECT_TRUE(fast.Take());
  fast.Request();
  EXPECT_TRUE(fast.Take());
}

// ---- sessions against the test media server ----

// How many of the process log's lines since `log` began hold `part`.
size_t count(const core::LogCapture& log, const std::string& part) {
  auto lines = log.Lines();
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// "" for success: the error text otherwise, so that a failing check says what went wrong.
std::string errorText(const core::Status& st) {
  return st ? std::string() : st.error().Text();
}

// Four quadrants of known colours, as a screen would be captured.
core::Image quadrants(int w, int h) {
  core::Image img(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, w, h));
  core::Fill(img, core::Rect::Sized(0, 0, w / 2, h / 2), {0xE0, 0x10, 0x10, 255}, core::DrawOp::Src);
  core::Fill(img, core::Rect::Sized(w / 2, 0, w / 2, h / 2), {0x10, 0xC0, 0x10, 255}, core::DrawOp::Src);
  core::Fill(img, core::Rect::Sized(0, h / 2, w / 2, h / 2), {0x10, 0x10, 0xE0, 255}, core::DrawOp::Src);
  core::Fill(img, core::Rect::Sized(w / 2, h / 2, w / 2, h / 2), {0xF0, 0xF0, 0xF0, 255}, core::DrawOp::Src);
  return img;
}

// Pictures are 40 ms (3600 ticks) apart in the arrival log: a larger step is a drop, and the
// picture after it must decode alone.
struct Drops {
  int drops = 0, undecodable = 0;
};
Drops drops(const std::string& path) {
  Drops d;
  std::ifstream arrivals(path);
  int64_t prev = -1;
  for (int64_t ts, key; arrivals >> ts;) {
    double at;
    arrivals >> at >> key;
    if (prev >= 0 && ts - prev > 3600 * 3 / 2) {
      d.drops++;
      if (key != 1) d.undecodable++;
    }
    prev = ts;
  }
  return d;
}

rtc::PublishSettings quick() {
  rtc::PublishSettings s;
  s.Peer.Tick = 50ms;
  s.Peer.FirstCheck = 3s;
  s.Dial.Timeout = 10s;
  s.KeyframeGap = 100ms;
  return s;
}

class PublishToServer : public ::testing::Test {
 protected:
  // Feeds encoded pictures of the quadrants to conn until `done` holds or a picture fails;
  // honours the server's key picture requests as the stream does. The error, if any.
  // One encoder and clock per session, as the stream has.
  core::Status feed(rtc::Conn& conn, const std::function<bool()>& done) {
    if (session_ != &conn) {
      auto enc = encoder::NewEncoder({1280, 720, 25, 2, 1500}, true);
      if (!enc) return core::Fail(enc.error());
      enc_ = std::move(*enc);
      enc_->StartSession();
      session_ = &conn;
      pts_ = 0;
    }
    auto end = std::chrono::steady_clock::now() + 60s;
    for (int64_t n = 0; std::chrono::steady_clock::now() < end; pts_ += 40, n++) {
      // The condition may ask the server: every fifth picture is often enough.
      if (n % 5 == 0 && done()) return {};
      if (conn.TakeKeyframeRequest()) enc_->RequestKeyframe();
      if (auto t = conn.TargetBitrate()) enc_->FollowRate(*t);
      if (moving_) {
        // A band of tiles that changes every picture: a video playing, costly to encode.
        for (int y = 0; y < 360; y += 16)
          for (int x = 0; x < 640; x += 16)
            core::Fill(img_, core::Rect::Sized(320 + x, 180 + y, 16, 16),
                       {uint8_t(n * 37 + x), uint8_t(n * 11 + y), uint8_t(x ^ y ^ int(n)), 255},
                       core::DrawOp::Src);
      }
      auto pic = enc_->Encode(img_, pts_, 1500);
      if (!pic) return core::Fail(pic.error());
      if (!pic->Payload.empty()) {
        if (auto st = conn.AddFrame(enc_->Header(), *pic); !st) return st;
      }
      std::this_thread::sleep_for(20ms);
    }
    return core::Fail("the condition never held");
  }

  core::Image img_ = quadrants(1280, 720);
  bool moving_ = false;
  std::unique_ptr<encoder::Encoder> enc_;
  const rtc::Conn* session_ = nullptr;
  int64_t pts_ = 0;
};

TEST_F(PublishToServer, RecordsDecodableVideoAndAnswersPictureLoss) {
  testsupport::MediaServer server;
  core::LogCapture log;
  auto conn = rtc::Publish(server.Url("/rtc/room/42/stream/first"), quick());
  ASSERT_TRUE(conn) << conn.error().Text() << server.Log();
  EXPECT_EQ((*conn)->Peer().State(), "established");
  EXPECT_EQ(count(log, "Session: "), 1u);

  auto session = [&] { return server.Sessions()[0]; };
  ASSERT_EQ(
      errorText(feed(**conn, [&] { return session()["keyframes"] >= 1 && session()["rtp_packets"] > 100; })),
      "");
  EXPECT_EQ(session()["room"], "42");
  EXPECT_EQ(session()["stream"], "first");
  EXPECT_EQ(session()["srtp_errors"], 0);

  // A picture loss indication from the server brings a key picture.
  ASSERT_EQ(server.Control("POST", "/control/pli")["sent"], 1);
  ASSERT_EQ(errorText(feed(**conn, [&] { return session()["keyframes_since_request"] >= 1; })), "")
      << server.Status().dump();
  // A full intra request does too.
  ASSERT_EQ(server.Control("POST", "/control/fir")["sent"], 1);
  ASSERT_EQ(errorText(feed(**conn, [&] { return session()["keyframes_since_request"] >= 1; })), "")
      << server.Status().dump();

  EXPECT_TRUE((*conn)->Close());
  server.Finish();
  auto probe = testsupport::ProbeRecording(session()["recording"]);
  EXPECT_EQ(probe.error, "");
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 1280);
  EXPECT_EQ(probe.height, 720);
  EXPECT_TRUE(probe.firstIsKey);

  // Every session has keys of its own.
  auto second = rtc::Publish(server.Url("/rtc/room/42/stream/second"), quick());
  ASSERT_TRUE(second) << second.error().Text();
  auto sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0]["key_id"], sessions[1]["key_id"]);
  EXPECT_NE(sessions[0]["ssrc"], nullptr);
}

TEST_F(PublishToServer, SendsSenderReportsAndReadsTheServersReports) {
  testsupport::MediaServer server({"--report-interval", "0.2"});
  auto s = quick();
  s.MinBitrate = 300;
  s.MaxBitrate = 3000;
  s.SenderReport = 200ms;
  auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), s);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto& rate = *(*conn)->Rate();
  auto session = [&] { return server.Sessions()[0]; };
  // The server echoes our reports: a round-trip time follows.
  ASSERT_EQ(errorText(feed(**conn, [&] { return session()["sender_reports"] >= 3 && rate.Stats().RTT; })),
            "");
  auto st = session();
  const auto sr = st["last_sr"];
  // Counts cover what was sent before the report, which the server has by then (one TCP stream).
  EXPECT_GT(sr["packets"].get<int64_t>(), 0);
  EXPECT_LE(sr["packets"].get<int64_t>(), st["rtp_packets"].get<int64_t>());
  // The media model counts a packet's octets with its 12-byte header, so at most what arrived.
  EXPECT_LE(sr["octets"].get<int64_t>(), st["rtp_bytes"].get<int64_t>());
  EXPECT_GE(sr["octets"].get<int64_t>(), 12 * sr["packets"].get<int64_t>());
  // The NTP time is the wall clock's, to within the trip.
  EXPECT_NEAR(sr["ntp"].get<double>() - 2208988800.0, sr["wall"].get<double>(), 1.0);
  const auto stats = rate.Stats();
  EXPECT_GE(stats.Reports, 1u);
  EXPECT_EQ(stats.FractionLost, 0);
  EXPECT_LT(*stats.RTT, std::chrono::microseconds(5s)) << "a loopback round trip";

  // A REMB caps the rate.
  server.Control("POST", "/control/mode", {{"remb", 400000}});
  ASSERT_EQ(errorText(feed(**conn, [&] { return rate.Stats().Cap == 400000; })), "");
  EXPECT_EQ((*conn)->TargetBitrate(), 400);
}

TEST_F(PublishToServer, AStalledServerMakesPicturesDropAndTheFirstAfterADropIsAnIDR) {
  testsupport::MediaServer server;
  core::LogCapture log;
  auto s = quick();
  s.MinBitrate = 300;
  s.MaxBitrate = 3000;
  moving_ = true;
  s.Peer.WriteTimeout = 60s;  // the stall must show as backlog, not as a lost connection
  s.Peer.FirstCheck = 120s;   // nor as silence
  s.Peer.Agent.OfflineAfter = 120s;
  auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), s);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(errorText(feed(**conn, [&] { return server.Sessions()[0]["pictures"] > 10; })), "");

  std::ifstream ready(server.Dir() + "/ready.json");
  const int pid = nlohmann::json::parse(ready)["pid"].get<int>();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Asking the stopped server anything would wait: the publisher's own count tells.
  auto st = feed(**conn, [&] { return (*conn)->DroppedPictures() > 10; });
  ::kill(pid, SIGCONT);
  ASSERT_EQ(errorText(st), "");
  EXPECT_EQ(count(log, "holding pictures: backlog "), 1u) << "once per episode";
  const auto keys = server.Sessions()[0]["keyframes"].get<int>();
  ASSERT_EQ(errorText(feed(**conn, [&] { return server.Sessions()[0]["keyframes"] > keys; })), "");
  (void)(*conn)->Close();

  auto d = drops(server.RecordingDir() + "/session-1.arrivals");
  EXPECT_GE(d.drops, 1);
  EXPECT_EQ(d.undecodable, 0) << "a picture after a drop that is not a key picture";
}

TEST_F(PublishToServer, FollowsASlowLinkWithoutReconnecting) {
  testsupport::MediaServer server({"--shape", "800000"});
  moving_ = true;
  auto s = quick();
  s.MinBitrate = 300;
  s.MaxBitrate = 3000;
  auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), s);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Ten seconds of pictures at the server, all on the one session.
  ASSERT_EQ(errorText(feed(**conn, [&] { return server.Sessions()[0]["pictures"] > 250; })), "");
  const int target = (*conn)->TargetBitrate().value_or(0);
  EXPECT_GE(target, 300);
  EXPECT_LE(target, 1200) << "a link of 800 kbit/s";
  (void)(*conn)->Close();
  EXPECT_EQ(server.Sessions().size(), 1u);
  EXPECT_EQ(drops(server.RecordingDir() + "/session-1.arrivals").undecodable, 0);
}

// A server whose every check claims the controlled role, as the agent starts, each with a new
// tie-breaker, and that ignores role conflicts: the agent refuses its checks until one has a
// tie-breaker its own beats, then takes the controlling role and answers them. With the smallest
// tie-breaker the agent refuses them all. Either way the session comes up and stays up through
// many of those checks.
TEST_F(PublishToServer, StaysUpWithAServerThatClaimsControlledOnEveryCheck) {
  struct Case {
    uint64_t tieBreaker;
    bool answered;  // the server's checks get success responses
  } cases[] = {{~uint64_t(0), true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tieBreaker);
    testsupport::MediaServer server({"--check-role", "controlled", "--check-interval", "0.05"});
    core::LogCapture log;
    auto s = quick();
    s.Peer.Agent.OfflineAfter = 1500ms;
    s.Peer.Agent.TieBreaker = c.tieBreaker;
    auto conn = rtc::Publish(server.Url("/rtc/room/3/stream/s"), s);
    ASSERT_TRUE(conn) << conn.error().Text() << server.Log();
    auto session = [&] { return server.Sessions()[0]; };
    ASSERT_EQ(
        errorText(feed(**conn, [&] { return session()["checks_sent"] >= 40 && session()["rtp_packets"] > 100; })),
        "")
        << server.Status().dump();
    EXPECT_EQ((*conn)->Peer().State(), "established");
    if (c.answered) {
      // All but the few still on their way when the counters are read.
      EXPECT_GE(session()["check_responses"], 30) << server.Status().dump();
    } else {
      EXPECT_EQ(session()["check_responses"], 0) << server.Status().dump();
    }
    EXPECT_EQ(session()["srtp_errors"], 0);
    EXPECT_TRUE((*conn)->Close());
  }
}

TEST_F(PublishToServer, PrefersTheTCPCandidate) {
  testsupport::MediaServer server({"--candidates", "udp-first"});
  auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), quick());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(errorText(feed(**conn, [&] { return server.Sessions()[0]["rtp_packets"] > 10; })), "");
  EXPECT_EQ(server.Status()["decoy_connections"], 0) << "the UDP candidate's port must not be dialled";
}

TEST_F(PublishToServer, RefusedOrBrokenExchangesFailAndLeaveNothingRunning) {
  struct Case {
    const char* mode;
    const char* error;  // part of the error
  } cases[] = {
      {"500", "signalling: 500"},
      {"garbage", "sdp: "},
  };
  testsupport::MediaServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server.Control("POST", "/control/mode", {{"answer", c.mode}});
    auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), quick());
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
  }
}

// An answer that rejects the video leaves nothing to publish; a server that takes the offer and
// never answers, or a candidate that never accepts, fails the dial at its overall limit.
TEST_F(PublishToServer, NoVideoOrNoAnswerFails) {
  struct Case {
    const char* mode;
    nlohmann::json modes;
    const char* error;  // part of the error, or nothing for a time-out
  } cases[] = {
      {"no-video", {{"answer", "no-video"}}, "no video sender is negotiated"},
      {"hang", {{"answer", "hang"}}, nullptr},
      {"never accepts", {{"answer", "ok"}, {"accept", "never"}}, "connect: i/o timeout"},
  };
  testsupport::MediaServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server.Control("POST", "/control/mode", c.modes);
    auto s = quick();
    s.Dial.Timeout = 3s;
    auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), s);
    ASSERT_FALSE(conn);
    if (c.error != nullptr) {
      EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
    } else {
      EXPECT_EQ(conn.error().Kind(), core::ErrorKind::Timeout) << conn.error().Text();
    }
  }
}

TEST_F(PublishToServer, ASilentPeerClosesItselfAndALostConnectionFailsAtOnce) {
  struct Case {
    const char* name;
    nlohmann::json mode;
    bool drop;
    const char* error;  // the start of what AddFrame gives
    const char* logged;
    // Logged instead when a write meets the loss before the reader does.
    const char* orLogged;
  } cases[] = {
      {"no checks", {{"checks", false}}, false, "peer closed", "offline, closing", nullptr},
      {"connection dropped at once", {{"accept", "drop"}}, false, "connection lost: ", "connection lost: ", "send: "},
      {"connection dropped while streaming", {}, true, "connection lost: ", "connection lost: ", "send: "},
  };
  testsupport::MediaServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Control("POST", "/control/mode", {{"answer", "ok"}, {"checks", true}, {"accept", "ok"}});
    if (!c.mode.empty()) server.Control("POST", "/control/mode", c.mode);
    core::LogCapture log;
    auto s = quick();
    s.Peer.FirstCheck = 300ms;
    s.Peer.Agent.OfflineAfter = 1500ms;  // the server checks every second
    s.Peer.Agent.RequestInterval = 100ms;
    auto conn = rtc::Publish(server.Url("/rtc/room/1/stream/s"), s);
    ASSERT_TRUE(conn) << conn.error().Text();
    if (c.drop) {
      ASSERT_EQ(errorText(feed(**conn, [&] { return server.Sessions().back()["rtp_packets"] > 10; })), "");
      server.Control("POST", "/control/drop");
    }
    // The pipeline learns of it from AddFrame.
    auto st = feed(**conn, [] { return false; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    EXPECT_EQ(count(log, c.logged) + (c.orLogged ? count(log, c.orLogged) : 0), 1u);
    EXPECT_TRUE((*conn)->Close());
    EXPECT_EQ((*conn)->Peer().State(), "closed");
  }
}

}  // namespace
