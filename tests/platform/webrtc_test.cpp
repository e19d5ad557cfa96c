// The WebRTC stream mode: the media server's address for an order, and the stream task's connect
// passes against the test media server (tools/mediaserver) with the real encoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "platform/stream.h"
#include "support/fakes.h"
#include "support/mediaserver.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Polls pred every 20 ms until it holds or the timeout runs out, then checks it once more, so a
// predicate that turns true right at the deadline still counts. The 60 s default leaves room for
// several connect passes against the media server.
template <typename F>
bool waitUntil(F&& pred, std::chrono::milliseconds timeout = 60s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(RTCAddress, FillsHostRoomAndStreamWithTheNameAsOnePathSegment) {
  struct Case {
    const char* name;
    std::string host;
    int64_t room;
    std::string stream;
    std::string want;
  } cases[] = {
      {"plain", "media.example:8443", 42, "S", "https://media.example:8443/rtc/room/42/stream/S"},
      {"unreserved kept", "h", 0, "a-b_c.d~e9", "https://h/rtc/room/0/stream/a-b_c.d~e9"},
      {"path and query characters escaped", "h", 7, "a b/c?d#e%", "https://h/rtc/room/7/stream/a%20b%2Fc%3Fd%23e%25"},
      {"dot segments escaped", "h", 7, "..", "https://h/rtc/room/7/stream/%2E%2E"},
      {"UTF-8 bytes escaped", "h", 7, "\xC3\xB6", "https://h/rtc/room/7/stream/%C3%B6"},
      {"large session id", "h", 9007199254740993, "s", "https://h/rtc/room/9007199254740993/stream/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::StramingInfo o;
    o.MediaServer = c.host;
    // EventSessionID is an int64. 9007199254740993 is 2^53 + 1, which a double cannot hold
    // exactly, so this case checks that the room is printed from the integer itself.
    o.EventSessionID = c.room;
    o.StreamName = c.stream;
    EXPECT_EQ(RTCAddress(o), c.want);
  }
}

// The cases expect ParseRTCTimes to read comma-separated name=milliseconds pairs over the
// rtc::PublishSettings defaults. An empty text keeps the defaults, and a repeated name takes its
// last value. A zero, negative, unit-suffixed, blank-padded, empty or unknown entry, or a trailing
// comma, fails the whole text with "bad RTC times".
TEST(ParseRTCTimes, OverridesNamedTimesAndRefusesAnythingElse) {
  const rtc::PublishSettings defaults;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::chrono::milliseconds write, offline;
  } cases[] = {
      {"empty: the defaults", "", true, defaults.Peer.WriteTimeout, defaults.Peer.Agent.OfflineAfter},
      {"two names", "write=700,offline=1", true, 700ms, 1ms},
      {"the last of a name wins", "write=5,write=6", true, 6ms, defaults.Peer.Agent.OfflineAfter},
      {"zero", "write=0", false, {}, {}},
      {"negative", "offline=-1", false, {}, {}},
      {"unit after the number", "write=1s", false, {}, {}},
      {"no value", "write=", false, {}, {}},
      {"no equals sign", "write", false, {}, {}},
      {"unknown name", "write=1,linger=1", false, {}, {}},
      {"trailing comma", "write=1,", false, {}, {}},
      {"blank inside", "write= 1", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRTCTimes(c.text);
    // Uses ASSERT, not EXPECT: if success differs from what the case expects, the got.error() or
    // got-> below would read the wrong side of the result.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Text(), "bad RTC times");
      continue;
    }
    EXPECT_EQ(got->Peer.WriteTimeout, c.write);
    EXPECT_EQ(got->Peer.Agent.OfflineAfter, c.offline);
  }
  // One text that sets all five names, checking which field each one fills.
  auto all = ParseRTCTimes("tick=11,check=12,offline=13,write=14,dial=15");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Peer.Tick, 11ms);
  EXPECT_EQ(all->Peer.Agent.RequestInterval, 12ms);
  EXPECT_EQ(all->Peer.Agent.OfflineAfter, 13ms);
  EXPECT_EQ(all->Peer.WriteTimeout, 14ms);
  EXPECT_EQ(all->Dial.Timeout, 15ms);
}

// A fake adapter with a 640x360 green screen source and a log capture. start builds a webrtc order
// aimed at the given test media server and runs a Stream on it.
class WebRTCStream : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeAdapter> adapter = std::make_shared<testsupport::FakeAdapter>();
  std::shared_ptr<testsupport::FakeSource> source = std::make_shared<testsupport::FakeSource>(
      "0200000001", "screen", core::Rect::Sized(0, 0, 640, 360), core::Color{30, 200, 90, 255});
  core::LogCapture log;

  std::shared_ptr<Stream> start(const testsupport::MediaServer& server) {
    api::StramingInfo order;
    // The RTMP URL points at port 1, and the RTMP publisher fails with its own text. Any use of
    // RTMP in webrtc mode would therefore leave that text in the log, which the test checks never
    // happens.
    order.RTMPURL = "rtmp://127.0.0.1:1/unused";
    order.StreamName = "the stream";
    order.SourceID = source->ID();
    order.Status = "request";
    order.ConferenceMode = "webrtc";
    order.MediaServer = server.Host();
    order.EventSessionID = 42;
    order.Settings =
        std::make_shared<api::StreamingSettings>(api::StreamingSettings{640, 360, 500, 1000, 25, 10});
    StreamSettings s;
    s.RetryPause = 10ms;
    s.CapturePause = 1ms;
    s.PublishRTMP = [](const api::StramingInfo&, const std::function<bool()>&,
                       const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
      return core::Fail("RTMP must not be used");
    };
    rtc::PublishSettings ps;
    ps.Dial.Timeout = 10s;
    ps.KeyframeGap = 100ms;
    s.PublishRTC = RTCPublisher(ps, 10ms);
    auto st = std::make_shared<Stream>(adapter, adapter->cursor, source, SnapshotOrder(order), std::move(s));
    st->Run();
    return st;
  }
  // Counts log lines that contain part anywhere, not only at the start.
  size_t count(const std::string& part) {
    auto lines = log.Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
};

TEST_F(WebRTCStream, RefusedOffersGiveSixAttemptsAPassThenANewPassThatPublishes) {
  // Started with --answer 500, the server refuses every offer with HTTP 500 until /control/mode
  // switches it to "ok".
  testsupport::MediaServer server({"--answer", "500"});
  auto stream = start(server);
  const std::string refused = "Publish: signalling: 500";
  // Seven refusals cover a whole pass of six plus the first attempt of the next pass. The pass's
  // "Error:" line must therefore already sit among them.
  ASSERT_TRUE(waitUntil([&] { return count(refused) >= 7; })) << count(refused);
  // One pass is six attempts; the stream task reports the pass's failure before the next one.
  auto lines = log.Lines();
  std::vector<std::string> series;
  for (const auto& l : lines) {
    if (l.starts_with(refused)) series.push_back("attempt");
    if (l.starts_with("Error: signalling: 500")) series.push_back("error");
  }
  ASSERT_GE(series.size(), 7u);
  // Expects six attempts followed by one error. This holds only if the publisher gives up after
  // its sixth refusal and the task logs the failure before it starts the next pass.
  EXPECT_EQ(
      std::vector<std::string>(series.begin(), series.begin() + 7),
      std::vector<std::string>({"attempt", "attempt", "attempt", "attempt", "attempt", "attempt", "error"}));
  // The stream name "the stream" appears in the logged address with its space escaped as %20.
  EXPECT_TRUE(log.Contains("Publish: https://" + server.Host() + "/rtc/room/42/stream/the%20stream"));
  EXPECT_EQ(count("RTMP must not be used"), 0u);

  // The server comes round: a later pass publishes, and a picture loss brings a key picture.
  server.Control("POST", "/control/mode", {{"answer", "ok"}});
  // Counts as published only once the latest session has at least one key frame and more than 20
  // RTP packets, so media must actually be flowing.
  auto published = [&] {
    auto s = server.Sessions();
    return !s.empty() && s.back()["keyframes"] >= 1 && s.back()["rtp_packets"] > 20;
  };
  ASSERT_TRUE(waitUntil(published)) << server.Status().dump();
  EXPECT_EQ(server.Sessions().back()["stream"], "the stream");
  // Makes the server send one picture-loss request. The next wait then needs a key frame counted
  // after that request.
  ASSERT_EQ(server.Control("POST", "/control/pli")["sent"], 1);
  ASSERT_TRUE(waitUntil([&] { return server.Sessions().back()["keyframes_since_request"] >= 1; }))
      << server.Status().dump();
  stream->Close();
  EXPECT_FALSE(stream->IsRunning());
}

}  // namespace
}  // namespace platform
