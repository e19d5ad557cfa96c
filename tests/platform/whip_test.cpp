// The WHIP stream mode: which orders use it, when a running one restarts, and the retry rule of
// its connect passes.
#include <gtest/gtest.h>

#include <vector>

#include "core/log.h"
#include "platform/stream.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Builds a whip order with endpoint, token, source and quality set. RTMPURL and MediaServer stay
// empty, so the cases can change them.
api::StramingInfo whipOrder() {
  api::StramingInfo o;
  o.ConferenceMode = "whip";
  o.WhipURL = "https://w.example/whip/ep";
  o.WhipToken = "tok";
  o.SourceID = "0100010001";
  o.Status = "request";
  o.Quality = "720";
  return o;
}

TEST(WhipMode, OrdersThatChangeTheStream) {
  // The mode text is matched exactly: "WHIP" in capitals falls back to RTMP delivery.
  EXPECT_EQ(DeliveryOf("whip"), Delivery::WHIP);
  EXPECT_EQ(DeliveryOf("WHIP"), Delivery::RTMP);  // exact, as "webrtc" is
  struct {
    const char* name;
    void (*change)(api::StramingInfo&);
    bool changed;
  } cases[] = {
      {"same", [](api::StramingInfo&) {}, false},
      {"other endpoint", [](api::StramingInfo& o) { o.WhipURL += "2"; }, true},
      {"other token", [](api::StramingInfo& o) { o.WhipToken = "tok2"; }, true},
      {"other RTMP URL", [](api::StramingInfo& o) { o.RTMPURL = "rtmp://x/y"; }, false},
      {"other media server", [](api::StramingInfo& o) { o.MediaServer = "m"; }, false},
      {"to webrtc", [](api::StramingInfo& o) { o.ConferenceMode = "webrtc"; }, true},
      {"other source", [](api::StramingInfo& o) { o.SourceID = "0100010002"; }, true},
  };
  // Snapshots prev once. Each case changes a fresh order, so one case's changes never carry into
  // the next.
  const StreamOrder prev = SnapshotOrder(whipOrder());
  for (const auto& c : cases) {
    auto next = whipOrder();
    c.change(next);
    // For a whip order, the endpoint, token, mode and source count as changes. The RTMP URL and
    // the media server do not.
    EXPECT_EQ(OrderChanged(prev, SnapshotOrder(next)), c.changed) << c.name;
  }
  // An RTMP stream does not restart for WHIP keys it does not use.
  auto rtmp = whipOrder();
  rtmp.ConferenceMode = "";
  auto rtmp2 = rtmp;
  rtmp2.WhipURL = "https://other/";
  EXPECT_FALSE(OrderChanged(SnapshotOrder(rtmp), SnapshotOrder(rtmp2)));
}

// A connection that is never used: the publisher only hands it on.
class NullConn : public capturing::Conn {
 public:
  // Succeeds and does nothing for both AddFrame and Close.
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override { return {}; }
  core::Status Close() override { return {}; }
};

struct Step {
  int code;  // 0: success, -1: transport error, else an HTTP status
  std::chrono::milliseconds retryAfter;
};

// Per the cases, transport errors and 500 refusals retry, up to six attempts with pauses between
// them. 401 and 403 stop after one attempt. A 2 s Retry-After replaces the 10 ms pause, but a 1 ms
// one still yields 10 ms.
TEST(WhipPublisher, RetryRule) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last repeats
    int attempts;
    std::vector<std::chrono::milliseconds> pauses;
    const char* error;  // nullptr: a session
  } cases[] = {
      {"first attempt", {{0, 0ms}}, 1, {}, nullptr},
      {"third attempt", {{-1, 0ms}, {500, 0ms}, {0, 0ms}}, 3, {10ms, 10ms}, nullptr},
      {"always failing: six attempts", {{500, 0ms}}, 6, {10ms, 10ms, 10ms, 10ms, 10ms}, "refused 500"},
      {"wrong token: one attempt", {{401, 0ms}}, 1, {}, "refused 401"},
      {"forbidden: one attempt", {{403, 0ms}}, 1, {}, "refused 403"},
      {"busy: Retry-After honoured", {{503, 2s}, {503, 1ms}, {0, 0ms}}, 3, {2s, 10ms}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::LogCapture log;
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    auto dial = [&](const std::string& url, const std::string& token, const capturing::H264Header&) {
      EXPECT_EQ(url, "https://w.example/whip/ep");
      EXPECT_EQ(token, "tok");
      // Clamps the index to the last step, so the last step repeats. With the single step {500},
      // for example, attempts one through six all get 500.
      const Step& s = c.steps[std::min<size_t>(attempts++, c.steps.size() - 1)];
      // Each attempt starts as a success carrying a NullConn and the step's retryAfter. Code -1
      // then turns it into a Transport failure, and any positive code into a Status failure that
      // carries the code.
      WhipAttempt a{std::make_shared<NullConn>(), s.retryAfter};
      if (s.code == -1) a.Conn = core::Fail("no route", core::ErrorKind::Transport);
      if (s.code > 0) a.Conn = core::Fail(fmt::format("refused {}", s.code), core::ErrorKind::Status, s.code);
      return a;
    };
    // Records the asked delay without sleeping and returns true, so the pass goes on at once.
    auto pause = [&](const std::function<bool()>&, std::chrono::milliseconds d) {
      pauses.push_back(d);
      return true;
    };
    auto got = WHIPPublisher(dial, 10ms, pause)(whipOrder(), [] { return true; }, {});
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      size_t lines = 0;
      // Each failed attempt logs "Publish: " plus its error, so the number of such lines must
      // equal the number of attempts.
      for (const auto& l : log.Lines()) lines += l == std::string("Publish: ") + c.error;
      EXPECT_EQ(lines, size_t(c.attempts));
    } else {
      ASSERT_TRUE(got);
    }
  }
}

TEST(WhipPublisher, StoppedStreamEndsThePass) {
  int attempts = 0;
  auto dial = [&](const std::string&, const std::string&, const capturing::H264Header&) {
    attempts++;
    return WhipAttempt{core::Fail("refused 500", core::ErrorKind::Status, 500), 0ms};
  };
  bool running = true;
  // Sets running to false and returns that false. The pass then ends after its first refusal with
  // "interrupted", not with the refusal's own text.
  auto pause = [&](const std::function<bool()>&, std::chrono::milliseconds) { return running = false; };
  auto got = WHIPPublisher(dial, 10ms, pause)(whipOrder(), [&] { return running; }, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "interrupted");
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace platform
