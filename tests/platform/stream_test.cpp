// The frame loop on a scripted desktop, with the real encoder and a publisher that records.
#include "platform/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>

#include "core/log.h"
#include "rtmp/fake_server.h"
#include "support/fakes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using core::Color;
using core::Rect;
using testsupport::FakeAdapter;
using testsupport::FakeSource;

constexpr Color kBlack{0, 0, 0, 255};

template <typename F>
bool waitUntil(F&& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Records every picture with a copy of the frame it was encoded from.
class RecordingConn : public capturing::Conn {
 public:
  explicit RecordingConn(FakeAdapter& a) : adapter_(a) {}
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture& p) override {
    std::lock_guard l(mu);
    pts.push_back(p.Pts);
    frame = adapter_.lastBitmap.load()->Image();  // a view; copy its pixels
    pixels.assign(frame.Pixels(), frame.Pixels() + size_t(frame.Stride()) * frame.Bounds().Dy());
    return {};
  }
  core::Status Close() override { return {}; }
  // The pixel of the last frame at (x, y).
  Color At(int x, int y) {
    std::lock_guard l(mu);
    core::Image copy(frame.Format(), frame.Bounds(), pixels.data(), frame.Stride());
    return copy.At(x, y);
  }
  size_t Pictures() {
    std::lock_guard l(mu);
    return pts.size();
  }

  std::mutex mu;
  std::vector<int64_t> pts;
  std::vector<uint8_t> pixels;
  core::Image frame;

 private:
  FakeAdapter& adapter_;
};

struct Fixture {
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<FakeSource> source;
  api::StramingInfo order;
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingConn>> conns;
  core::LogCapture log;

  Fixture(std::string type, Rect bounds, int width, int height, int fps = 25) {
    source = std::make_shared<FakeSource>("0200000001", std::move(type), bounds, Color{30, 200, 90, 255});
    order.RTMPURL = "rtmp://127.0.0.1/live";
    order.StreamName = "s";
    order.SourceID = source->ID();
    order.Status = "request";
    order.Settings = std::make_shared<api::StreamingSettings>(api::StreamingSettings{width, height, 500, 1000, fps, 10});
  }

  StreamSettings settings() {
    StreamSettings s;
    s.CloseWait = 5s;
    s.RetryPause = 10ms;
    s.CapturePause = 1ms;
    s.PublishRTMP = [this](const api::StramingInfo&, const std::function<bool()>&,
                           const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
      auto c = std::make_shared<RecordingConn>(*adapter);
      std::lock_guard l(mu);
      conns.push_back(c);
      return std::shared_ptr<capturing::Conn>(c);
    };
    return s;
  }
  std::shared_ptr<Stream> start(StreamSettings s) {
    auto st = std::make_shared<Stream>(adapter, adapter->cursor, source, SnapshotOrder(order), std::move(s));
    st->Run();
    return st;
  }
  size_t sessions() {
    std::lock_guard l(mu);
    return conns.size();
  }
  std::shared_ptr<RecordingConn> conn(size_t i) {
    std::lock_guard l(mu);
    return conns.at(i);
  }
  size_t count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l == line;
    return n;
  }
};

TEST(Stream, CaptureFailuresEndTheSessionAtTheLimitThenItReconnects) {
  struct Case {
    const char* type;
    size_t failures;
  } cases[] = {{"window", 11}, {"screen", 31}};
  for (const auto& c : cases) {
    Fixture f(c.type, Rect::Sized(0, 0, 320, 180), 160, 90);
    f.source->FailWith("Window is gone");
    auto st = f.start(f.settings());
    ASSERT_TRUE(waitUntil([&] { return f.sessions() >= 2; })) << c.type;
    st->Close();
    EXPECT_TRUE(f.log.Contains("Error: Source is gone")) << c.type;
    // Count the failures of the first session: those before its "Source is gone".
    size_t failures = 0;
    for (const auto& l : f.log.Lines()) {
      if (l == "Error: Source is gone") break;
      failures += l == "Capture: Window is gone";
    }
    EXPECT_EQ(failures, c.failures) << c.type;
    EXPECT_EQ(f.conn(0)->Pictures(), 0u);
  }
}

TEST(Stream, PlacesTheSourceAndBlanksWhatItLeaves) {
  Fixture f("window", Rect::Sized(0, 0, 1280, 720), 854, 480);
  auto st = f.start(f.settings());
  ASSERT_TRUE(waitUntil([&] { return f.sessions() == 1 && f.conn(0)->Pictures() >= 2; }));
  auto c = f.conn(0);
  // 1280x720 into 854x480: (0,0)-(853,480), one black column.
  EXPECT_EQ(c->At(0, 0), (Color{30, 200, 90, 255}));
  EXPECT_EQ(c->At(852, 479), (Color{30, 200, 90, 255}));
  EXPECT_EQ(c->At(853, 240), kBlack);

  // The window shrinks to 320x180: drawn unscaled in the middle, its old area blanked.
  f.source->SetRect(Rect::Sized(0, 0, 320, 180));
  size_t before = c->Pictures();
  ASSERT_TRUE(waitUntil([&] { return c->Pictures() >= before + 2; }));
  EXPECT_EQ(c->At(427, 240), (Color{30, 200, 90, 255}));
  EXPECT_EQ(c->At(10, 10), kBlack);
  EXPECT_EQ(c->At(266, 149), kBlack);
  EXPECT_EQ(c->At(267, 150), (Color{30, 200, 90, 255}));
  st->Close();
  EXPECT_FALSE(st->IsRunning());
}

TEST(Stream, HighlightAndCursorFollowThePointerInsideTheSourceOnly) {
  Fixture f("window", Rect::Sized(1000, 500, 640, 360), 640, 360);
  f.adapter->cursor->Shape(8, Color{255, 255, 255, 255}, {2, 2});
  f.adapter->cursor->MoveTo({1000 + 320, 500 + 180});
  f.order.ShowCursor = true;
  f.order.ShowCursorArea = true;
  auto st = f.start(f.settings());
  ASSERT_TRUE(waitUntil([&] { return f.sessions() == 1 && f.conn(0)->Pictures() >= 2; }));
  auto c = f.conn(0);
  // The cursor image: hot spot on the pointer, drawn over the highlight.
  EXPECT_EQ(c->At(318, 178), (Color{255, 255, 255, 255}));
  EXPECT_EQ(c->At(325, 185), (Color{255, 255, 255, 255}));
  // The highlight: the disc's colour over the source, 20 pixels left of the pointer.
  Color tinted = c->At(300, 180);
  EXPECT_NE(tinted, (Color{30, 200, 90, 255}));
  EXPECT_GT(tinted.R, 30);
  EXPECT_EQ(c->At(320 - 40, 180), (Color{30, 200, 90, 255})) << "outside the 64-pixel disc";

  // Flags are read for every frame: switched off, the decorations go with the next capture.
  st->Switches().Set(false, false);
  size_t before = c->Pictures();
  ASSERT_TRUE(waitUntil([&] { return c->Pictures() >= before + 2; }));
  EXPECT_EQ(c->At(300, 180), (Color{30, 200, 90, 255}));
  EXPECT_EQ(c->At(320, 180), (Color{30, 200, 90, 255}));

  // A pointer outside the source draws nothing.
  st->Switches().Set(true, true);
  f.adapter->cursor->MoveTo({10, 10});
  before = c->Pictures();
  ASSERT_TRUE(waitUntil([&] { return c->Pictures() >= before + 2; }));
  for (auto [x, y] : {std::pair{0, 0}, {320, 180}, {639, 359}}) EXPECT_EQ(c->At(x, y), (Color{30, 200, 90, 255}));
  st->Close();
}

TEST(Stream, RestreamsWithAFreshClockAndPacesFrames) {
  Fixture f("screen", Rect::Sized(0, 0, 320, 180), 160, 90, 0);  // no frame rate: the default
  auto s = f.settings();
  s.MaxClock = 600;  // a session's clock may not pass 600 ms
  auto st = f.start(s);
  ASSERT_TRUE(waitUntil([&] { return f.sessions() >= 2 && f.conn(1)->Pictures() >= 1; }));
  st->Close();
  EXPECT_TRUE(f.log.WaitFor("Restreaming dts:", 1000));
  auto first = f.conn(0);
  std::lock_guard l(first->mu);
  ASSERT_GE(first->pts.size(), 5u);
  EXPECT_LE(first->pts.back(), 600);
  // 25 pictures a second by default: 40 ms apart, give or take the scheduler.
  int64_t span = first->pts.back() - first->pts.front();
  EXPECT_GE(span / int64_t(first->pts.size() - 1), 30);
  EXPECT_LE(f.conn(1)->pts.front(), 100) << "the new session starts its clock again";
}

TEST(Stream, CloseIsBoundedAndIdempotent) {
  Fixture f("screen", Rect::Sized(0, 0, 320, 180), 160, 90);
  auto s = f.settings();
  s.CloseWait = 100ms;
  // A publisher stuck until the test lets it go: Close gives up waiting after CloseWait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  s.PublishRTMP = [&](const api::StramingInfo&, const std::function<bool()>&,
                      const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
    entered = true;
    released.wait();
    return core::Fail("interrupted");
  };
  auto st = f.start(s);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  st->Close();
  EXPECT_FALSE(st->IsRunning()) << "closed while its task is still stuck";
  st->Close();
  release.set_value();
  ASSERT_TRUE(f.log.WaitFor("Error: interrupted", 5000)) << "the task ends by itself";
  EXPECT_EQ(f.sessions(), 0u) << "and does not connect again";
}

// A source that no longer exists ends the stream with one line: no reconnecting, no empty
// recordings, and the task counts as ended for good. Its hook tells the control side, once,
// after the task has ended.
TEST(Stream, AGoneSourceEndsTheStream) {
  Fixture f("window", Rect::Sized(0, 0, 320, 180), 160, 90);
  f.source->FailWith("Window is gone", core::ErrorKind::Closed);
  auto st =
      std::make_shared<Stream>(f.adapter, f.adapter->cursor, f.source, SnapshotOrder(f.order), f.settings());
  std::atomic<int> calls{0};
  std::atomic<bool> runningAtCall{true};
  st->OnSourceGone([&] {
    runningAtCall = st->IsRunning();
    calls++;
  });
  st->Run();
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
  EXPECT_FALSE(runningAtCall);
  EXPECT_TRUE(st->EndedForGood());
  EXPECT_EQ(f.sessions(), 1u);
  EXPECT_EQ(f.count("Capture: Window is gone"), 0u);
  EXPECT_EQ(f.count("Error: Source is gone"), 1u);
  st->Close();
  EXPECT_EQ(calls, 1);
}

// A publisher whose write is stuck (a server that stopped reading) until its connection is
// closed, as a socket write is.
class StuckConn : public capturing::Conn {
 public:
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override {
    std::unique_lock l(mu);
    stuck = true;
    cv.notify_all();
    cv.wait(l, [&] { return closed; });
    return core::Fail("i/o timeout", core::ErrorKind::Timeout);
  }
  core::Status Close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  bool Stuck() {
    std::lock_guard l(mu);
    return stuck;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false;
  bool closed = false;
};

TEST(Stream, CloseCutsAWriteThatIsStuck) {
  Fixture f("screen", Rect::Sized(0, 0, 320, 180), 160, 90);
  auto s = f.settings();
  s.CloseWait = 100ms;
  auto conn = std::make_shared<StuckConn>();
  s.PublishRTMP = [&](const api::StramingInfo&, const std::function<bool()>&,
                      const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
    return std::shared_ptr<capturing::Conn>(conn);
  };
  auto st = f.start(s);
  ASSERT_TRUE(waitUntil([&] { return conn->Stuck(); }));
  st->Close();
  EXPECT_FALSE(st->IsRunning());
  ASSERT_TRUE(f.log.WaitFor("Error: i/o timeout", 5000)) << "the session ended with the write's error";
}

// Close's clock: time passes only as Close asks to wait, by as much as it asks.
class StoppedClock : public CloseClock {
 public:
  TimePoint Now() override { return now_; }
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, TimePoint until,
                 const std::function<bool()>& done) override {
    if (done()) return true;
    now_ = std::max(now_, until);
    return done();
  }
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{});
  }

 private:
  TimePoint now_{};  // read and moved by Close's thread only
};

// A write that neither the server nor the closing of its connection ends: a task stuck for good,
// until the test lets it go.
class DeafConn : public capturing::Conn {
 public:
  explicit DeafConn(std::shared_ptr<StoppedClock> clock) : clock_(std::move(clock)) {}
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override {
    std::unique_lock l(mu_);
    stuck_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return core::Fail("i/o timeout", core::ErrorKind::Timeout);
  }
  // Called by Close (on the test's thread) and by the task once it ends.
  core::Status Close() override {
    std::lock_guard l(mu_);
    if (!closedAt_) closedAt_ = clock_->Elapsed();
    return {};
  }
  void WaitStuck() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stuck_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::optional<std::chrono::milliseconds> ClosedAt() {
    std::lock_guard l(mu_);
    return closedAt_;
  }

 private:
  std::shared_ptr<StoppedClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false, released_ = false;
  std::optional<std::chrono::milliseconds> closedAt_;
};

// Orders wait behind Close: against a task that never ends, it waits CloseWait in all (the
// setting at its real value, on a clock of the test's), closing the task's connection halfway.
TEST(Stream, CloseWaitsCloseWaitInAll) {
  Fixture f("screen", Rect::Sized(0, 0, 320, 180), 160, 90);
  auto s = f.settings();
  s.CloseWait = 5s;
  auto clock = std::make_shared<StoppedClock>();
  s.Clock = clock;
  auto conn = std::make_shared<DeafConn>(clock);
  s.PublishRTMP = [&](const api::StramingInfo&,
                      const std::function<bool()>&,
                      const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
    return std::shared_ptr<capturing::Conn>(conn);
  };
  auto st = f.start(s);
  conn->WaitStuck();
  st->Close();
  EXPECT_EQ(clock->Elapsed(), 5s) << "the whole wait of Close";
  EXPECT_EQ(conn->ClosedAt(), std::optional(2500ms)) << "the stuck connection closed halfway";
  EXPECT_FALSE(st->IsRunning());
  conn->Release();
  ASSERT_TRUE(f.log.WaitFor("Error: i/o timeout", 5000)) << "the task ends once let go";
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// The RTMP publisher dials at most six times, a pause apart, while the stream runs; a server
// that refuses the publish is not asked again.
TEST(RTMPPublisher, RetriesDialsOnlyAndStopsWithTheStream) {
  using rtmptest::FakeServer;
  FakeServer refusing([](FakeServer& s, const rtmptest::Msg& m) {
    if (m.Name() == "publish")
      s.Command(5, 1,
                {"onStatus", 0, rtmp::Null{},
                 rtmp::Dict{{"level", "error"}, {"code", "NetStream.Publish.BadName"}}});
    else
      FakeServer::Accept(s, m);
  });
  std::string closed = std::to_string(closedPort());
  struct Case {
    const char* name;
    std::string url;
    int runningChecks;  // how often `running` says yes; -1: always
    const char* error;
    size_t connectionLines, publishLines;
  } cases[] = {
      {"closed port", "rtmp://127.0.0.1:" + closed + "/live", -1, nullptr, 6, 0},
      {"publish refused", refusing.Link(), -1,
       "status: rtmp.Dict{\"code\":\"NetStream.Publish.BadName\", \"level\":\"error\"}", 0, 1},
      {"closed meanwhile", "rtmp://127.0.0.1:" + closed + "/live", 1, "interrupted", 1, 0},
  };
  for (const auto& c : cases) {
    core::LogCapture log;
    rtmp::Settings rs;
    rs.Timeout = 5s;
    rs.TlsPort = rs.PlainPort = closed;  // no other port is tried
    auto publish = RTMPPublisher(rs, 1ms);
    api::StramingInfo order;
    order.RTMPURL = c.url;
    order.StreamName = "s";
    int checks = 0;
    auto conn = publish(order, [&] { return c.runningChecks < 0 || checks++ < c.runningChecks; }, {});
    ASSERT_FALSE(conn) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(conn.error().Text(), c.error) << c.name;
    }
    size_t connections = 0, publishes = 0;
    for (const auto& l : log.Lines()) {
      connections += l.starts_with("Connection: ");
      publishes += l.starts_with("Publish: ") && !l.starts_with("Publish: \"");  // not the request's own line
    }
    EXPECT_EQ(connections, c.connectionLines) << c.name;
    EXPECT_EQ(publishes, c.publishLines) << c.name;
  }
}

}  // namespace
}  // namespace platform
