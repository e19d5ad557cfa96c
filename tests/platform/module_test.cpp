// The control loop against the devservice (real HTTP and engine.io) on a scripted desktop.
#include "platform/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "core/log.h"
#include "support/devservice.h"
#include "support/fakes.h"
#include "support/jpeg.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::DevService;
using testsupport::FakeAdapter;
using testsupport::FakeSource;

template <typename F>
bool waitUntil(F&& pred, std::chrono::milliseconds timeout = 15s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A stream that only records what the update task does with it.
class FakeStream : public StreamHandle {
 public:
  FakeStream(capturing::DisplaySourcePtr s, StreamOrder o) : source_(std::move(s)), order_(std::move(o)) {
    switches_.Set(order_.Info.ShowCursor, order_.Info.ShowCursorArea);
  }
  void Run() override { runs++; }
  bool IsRunning() override { return !closed && !ended; }
  void Close() override { closed = true; }
  capturing::DisplaySourcePtr Source() override { return source_; }
  const StreamOrder& Order() override { return order_; }
  CursorSwitches& Switches() override { return switches_; }
  void OnSourceGone(std::function<void()> f) override { gone = std::move(f); }

  std::function<void()> gone;  // set by the update task before Run
  std::atomic<int> runs{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};  // the task ended by itself

 private:
  capturing::DisplaySourcePtr source_;
  StreamOrder order_;
  CursorSwitches switches_;
};

class ModuleTest : public ::testing::Test {
 protected:
  DevService svc;
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<FakeSource> screen = std::make_shared<FakeSource>("0100000001", "screen",
                                                                    core::Rect::Sized(0, 0, 1920, 1080),
                                                                    core::Color{220, 30, 30, 255});
  std::shared_ptr<FakeSource> win = std::make_shared<FakeSource>("0200000abc", "window",
                                                                 core::Rect::Sized(100, 100, 800, 600),
                                                                 core::Color{20, 200, 40, 255});
  core::LogCapture log;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<OrderPtr> applied;  // orders the update task has applied, in turn
  std::vector<std::shared_ptr<StreamHandle>> real;
  std::promise<int> exited;
  std::unique_ptr<Module> module;
  std::thread runner;

  void SetUp() override {
    screen->Screen(1, true);
    adapter->SetSources({screen, win});
  }

  void TearDown() override {
    if (runner.joinable()) {
      // Make the loop end if a test left it running: refuse the next report, and make one
      // come at once through a message where a channel is open.
      svc.SetDefaultReply(404, "{}");
      svc.Control("POST", "/_control/eio/push", {{"channel", "test"}, {"messages", {"{}"}}});
      runner.join();
    }
    module.reset();
  }

  ModuleSettings settings() {
    ModuleSettings s;
    s.HTTPTimeout = 10s;
    s.OrderDebounce = 150ms;
    s.ReportInterval = 400ms;
    s.Events.MinQueryInterval = 50ms;
    s.Events.PingInterval = 1s;
    s.NewStream = [this](auto, auto, capturing::DisplaySourcePtr src, StreamOrder order) {
      auto st = std::make_shared<FakeStream>(std::move(src), std::move(order));
      std::lock_guard l(mu);
      streams.push_back(st);
      return st;
    };
    s.Exit = [this](int status) { exited.set_value(status); };
    s.OrderApplied = [this](const OrderPtr& o) {
      std::lock_guard l(mu);
      applied.push_back(o);
    };
    return s;
  }

  void start(ModuleSettings s) {
    module = std::make_unique<Module>(adapter, std::vector<std::string>{"agent", svc.Url("/api/report", "live.localhost")},
                                      std::move(s));
    runner = std::thread([this] { module->Start(); });
  }
  void start() { start(settings()); }

  int exitStatus() {
    auto f = exited.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    runner.join();
    return f.get();
  }

  std::vector<std::shared_ptr<FakeStream>> made() {
    std::lock_guard l(mu);
    return streams;
  }
  std::vector<OrderPtr> appliedOrders() {
    std::lock_guard l(mu);
    return applied;
  }
  // Waits until `n` more orders than `before` have been applied.
  bool waitApplied(size_t before, size_t n) {
    return waitUntil([&] { return appliedOrders().size() >= before + n; });
  }

  // The order text of a session reply.
  std::string session(const std::string& order) {
    return R"({"messageServerUrl":")" + svc.Url("") + R"(","messageChannel":"test","uploadUrl":")" +
           svc.Url("/upload/sprite.jpg") + R"(","message":)" + order + "}";
  }
  static std::string order(const std::string& source, const std::string& extra = "") {
    return R"({"rtmpUrl":"rtmp://127.0.0.1/mgw/0","streamName":"token","status":"request","quality":"720",)"
           R"("showCursor":true,"sourceId":")" +
           source + "\"" + extra + "}";
  }

  int push(const std::string& data) {
    std::string msg = R"({"key":"k","data":)" + data + "}";
    int delivered = 0;
    waitUntil([&] {
      delivered = svc.Control("POST", "/_control/eio/push", {{"channel", "test"}, {"messages", {msg}}})["delivered"];
      return delivered > 0;
    });
    return delivered;
  }
  int reports() { return svc.Control("GET", "/_control/stats")["requests"].get<int>(); }
};

TEST_F(ModuleTest, ServerErrorIsSkippedAndNotFoundEndsTheProgram) {
  svc.QueueReply(503, "busy");
  svc.QueueReply(404, "gone");
  start();
  EXPECT_EQ(exitStatus(), ExitFailed);
  auto lines = log.Lines();
  // The API client and the loop both log the refusal.
  std::vector<std::string> want = {"Error: 503 Service Unavailable", "Error: 503 Service Unavailable",
                                   "Skipping 5xx error",             "Error: 404 Not Found",
                                   "Error: 404 Not Found",           "Stopped, exiting..."};
  std::vector<std::string> got;
  for (const auto& l : lines)
    if (std::find(want.begin(), want.end(), l) != want.end()) got.push_back(l);
  EXPECT_EQ(got, want);
  EXPECT_EQ(reports(), 2);
}

TEST_F(ModuleTest, NoValidSessionBeforeTheFirstEndsTheProgram) {
  svc.SetDefaultReply(200, R"({"messageChannel":"test"})");
  start();
  EXPECT_EQ(exitStatus(), ExitFailed);
  EXPECT_TRUE(log.Contains("Error: no valid session"));
}

TEST_F(ModuleTest, ReportStartsStreamAfterTheDebounceAndUploadsTheSprite) {
  svc.SetDefaultReply(200, session(order("0100000001")));
  start();
  // The stream is made, then run, by the update task: wait for both.
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1 && made()[0]->runs == 1; }));
  auto st = made()[0];
  EXPECT_EQ(st->Source().get(), screen.get());
  EXPECT_TRUE(log.Contains("Source: 0100000001"));

  // The report carries both sources with their sprite places.
  auto req = svc.Requests()[0];
  auto body = nlohmann::json::parse(req["body"].get<std::string>());
  EXPECT_EQ(body["version"], "5.0.4");
  ASSERT_EQ(body["sources"].size(), 2u);
  EXPECT_EQ(body["sources"][0]["id"], "0100000001");
  EXPECT_EQ(body["sources"][0]["main"], true);
  EXPECT_EQ(body["sources"][1]["sprite"], "383:2:266:200");

  // The uploaded JPEG shows the thumbnails where the descriptors say.
  ASSERT_TRUE(waitUntil([&] { return !svc.Uploads().empty(); }));
  auto img = testsupport::DecodeJPEG(svc.UploadBytes(0));
  ASSERT_EQ(img.Bounds(), core::Rect::Sized(0, 0, 688, 408));
  auto c = img.At(172, 100);
  EXPECT_NEAR(c.R, 220, 12);
  EXPECT_NEAR(c.G, 30, 12);
  c = img.At(516, 100);
  EXPECT_NEAR(c.G, 200, 12);
  c = img.At(172, 300);
  EXPECT_LT(c.R + c.G + c.B, 20);

  // The same order, repeated by later reports, changes nothing.
  int before = reports();
  ASSERT_TRUE(waitUntil([&] { return reports() >= before + 2; }));
  EXPECT_EQ(made().size(), 1u);
  EXPECT_FALSE(st->closed);
}

// Orders are compared by value: a reply that repeats the same settings, or leaves out fields
// that the preset fills in the same way, changes nothing.
TEST_F(ModuleTest, RestartsOnAnotherSourceQualityOrSettingsByReply) {
  const std::string own = R"(,"quality":"480","settings":{"width":640})";
  struct Step {
    std::string order;
    size_t streams;
  } steps[] = {
      {order("0100000001"), 1},
      {order("0200000abc"), 2},                         // another source
      {order("0200000abc", R"(,"quality":"480")"), 3},  // another preset
      {order("0200000abc", own), 4},                    // settings of its own
      {order("0200000abc", own), 4},                    // the same settings again
      {order("0200000abc", R"(,"quality":"480","settings":{"width":640,"height":0,"frameRate":0})"), 4},
      {order("0200000abc", R"(,"quality":"480","settings":{"width":640,"height":360})"), 5},
  };
  svc.SetDefaultReply(200, session(steps[0].order));
  start();
  for (const auto& s : steps) {
    svc.SetDefaultReply(200, session(s.order));
    ASSERT_TRUE(waitUntil([&] { return made().size() == s.streams; })) << s.order;
    // Two more orders applied: at least one of them came with this reply.
    ASSERT_TRUE(waitApplied(appliedOrders().size(), 2)) << s.order;
    ASSERT_EQ(made().size(), s.streams) << s.order;
    for (size_t i = 0; i + 1 < s.streams; i++) EXPECT_TRUE(made()[i]->closed) << "stream " << i;
    EXPECT_FALSE(made().back()->closed) << s.order;
  }
  EXPECT_TRUE(log.Contains("Source or settings changed: 0100000001 -> 0200000abc"));
  EXPECT_TRUE(log.Contains("Source or settings changed: 0200000abc -> 0200000abc"));
  // Missing fields come from the preset of the order's quality.
  const auto& own4 = made()[3]->Order().Settings();
  EXPECT_EQ(own4.Width, 640);
  EXPECT_EQ(own4.Height, 480);
  EXPECT_EQ(own4.MaxBitrate, api::Preset480->MaxBitrate);
  EXPECT_EQ(own4.FrameRate, api::Preset480->FrameRate);
  EXPECT_EQ(made()[4]->Order().Settings().Height, 360);
}

// A stream whose task ended (an encoder or publisher failure it could not get over) is
// started again by the next order that wants it.
TEST_F(ModuleTest, EndedStreamIsStartedAgainByTheNextOrder) {
  svc.SetDefaultReply(200, session(order("0100000001")));
  start();
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  made()[0]->ended = true;
  ASSERT_TRUE(waitUntil([&] { return made().size() == 2 && made()[1]->runs == 1; }));
  EXPECT_TRUE(log.Contains("Stream has ended, starting again: 0100000001"));
  EXPECT_FALSE(log.Contains("Stop streaming"));
}

// With the real stream: an order whose settings no encoder accepts is refused once, not again
// with every report; a changed order is tried afresh.
TEST_F(ModuleTest, SettingsNoEncoderTakesAreRefusedOncePerOrder) {
  auto s = settings();
  s.NewStream = [this](auto a, auto c, capturing::DisplaySourcePtr src, StreamOrder o) {
    StreamSettings ss;
    ss.PublishRTMP = [](const api::StramingInfo&, const std::function<bool()>&,
                        const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
      return core::Fail("no server here");
    };
    auto st = NewStream(std::move(a), std::move(c), std::move(src), std::move(o), std::move(ss));
    std::lock_guard l(mu);
    real.push_back(st);
    return st;
  };
  svc.SetDefaultReply(200, session(order("0100000001", R"(,"settings":{"width":20000,"height":20000})")));
  start(s);
  ASSERT_TRUE(log.WaitFor("Encoder: Encoder open error", 10000));
  ASSERT_TRUE(waitApplied(appliedOrders().size(), 3));
  auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Encoder: Encoder open error"), 1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(real.size(), 1u);
  }
  svc.SetDefaultReply(200, session(order("0100000001", R"(,"settings":{"width":320,"height":180})")));
  ASSERT_TRUE(log.WaitFor("Frame: 320x180", 10000));
  EXPECT_TRUE(log.Contains("Stream has ended, starting again: 0100000001"));
}

TEST_F(ModuleTest, PushesChangeTheOrderInPlace) {
  auto s = settings();
  s.ReportInterval = 60s;  // nothing but the pushes drives the reports here
  svc.SetDefaultReply(200, session(order("0100000001")));
  start(s);
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  auto st = made()[0];
  OrderPtr record = appliedOrders().at(0);

  // A push that only hides the cursor reaches the running stream, without a restart.
  svc.QueueReply(503, "busy");  // the report right after the push changes nothing
  push(R"({"showCursor":false})");
  ASSERT_TRUE(waitUntil([&] { return !st->Switches().ShowCursor; }));
  EXPECT_TRUE(log.Contains("Message: &{RTMPURL:rtmp://127.0.0.1/mgw/0"));
  EXPECT_EQ(made().size(), 1u);

  // A pushed quality change restarts with the new preset ...
  svc.QueueReply(503, "busy");
  push(R"({"quality":"480"})");
  ASSERT_TRUE(waitUntil([&] { return made().size() == 2; }));
  EXPECT_TRUE(st->closed);
  EXPECT_EQ(made()[1]->Order().Settings().Width, api::Preset480->Width);
  // ... and the reply that then carries it too changes nothing more.
  svc.SetDefaultReply(200, session(order("0100000001", R"(,"quality":"480")")));
  push(R"({"key":"nothing"})");
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& o : appliedOrders())
      if (o != record) return true;
    return false;
  })) << "the reply's own record was applied";
  EXPECT_EQ(made().size(), 2u);
}

// Messages that arrive together go into one report: not one report and one upload each.
TEST_F(ModuleTest, MessagesOfOnePollMakeOneReport) {
  auto s = settings();
  s.ReportInterval = 60s;
  svc.SetDefaultReply(200, session(order("0100000001")));
  start(s);
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return svc.Uploads().size() == 1; }));
  int before = reports();
  size_t appliedBefore = appliedOrders().size();
  svc.QueueReply(503, "busy");  // so the order the messages made is the one applied
  // Where the messages straddle a second report, its reply's order comes next and its switches
  // now apply at once: it agrees with the last message.
  svc.SetDefaultReply(200, session(order("0100000001", R"(,"showCursorArea":true)")));
  std::vector<std::string> msgs;
  for (int i = 0; i < 300; i++)
    msgs.push_back(std::string(R"({"key":"k","data":{"showCursorArea":)") + (i % 2 ? "true" : "false") + "}}");
  ASSERT_TRUE(waitUntil([&] {
    return svc.Control("POST", "/_control/eio/push", {{"channel", "test"}, {"messages", msgs}})["delivered"] > 0;
  }));
  ASSERT_TRUE(waitUntil([&] {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.starts_with("Message: ");
    return n == 300;
  }));
  ASSERT_TRUE(waitUntil([&] { return reports() > before; }));
  ASSERT_TRUE(waitApplied(appliedBefore, 1));
  EXPECT_LE(reports() - before, 2) << "the 300 messages may straddle one report at most";
  EXPECT_LE(svc.Uploads().size(), 3u);
  EXPECT_TRUE(made()[0]->Switches().ShowCursorArea) << "the last message wins";
}

// Pushed settings restart the stream at the new size, whether the order used a shared preset
// (which is never written) or settings of its own (changed in place).
TEST_F(ModuleTest, PushedSettingsRestartAtTheNewSize) {
  struct Case {
    const char* name;
    std::string extra;
    int width, height;
  } cases[] = {
      {"preset", "", 320, 720},
      {"own settings", R"(,"quality":"480","settings":{"width":640})", 320, 480},
  };
  auto s = settings();
  s.ReportInterval = 60s;
  svc.SetDefaultReply(200, session(order("0100000001", cases[0].extra)));
  start(s);
  size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 1) {
      // A new order of this kind first, by the report that follows a push.
      svc.SetDefaultReply(200, session(order("0100000001", c.extra)));
      push(R"({"key":"report"})");
    }
    ASSERT_TRUE(waitUntil([&] { return made().size() == n; }));
    svc.QueueReply(503, "busy");
    push(R"({"settings":{"width":320}})");
    ASSERT_TRUE(waitUntil([&] { return made().size() == n + 1; })) << "new settings, new stream";
    EXPECT_EQ(api::Preset720->Width, 1280);
    EXPECT_EQ(made()[n]->Order().Settings().Width, c.width);
    EXPECT_EQ(made()[n]->Order().Settings().Height, c.height);
    n += 2;
  }
}

TEST_F(ModuleTest, UnknownSourceStartsNothingAndAbsentOrderKeepsTheStream) {
  svc.SetDefaultReply(200, session(order("0200009999")));
  start();
  ASSERT_TRUE(log.WaitFor("No source found: 0200009999", 5000));
  EXPECT_TRUE(made().empty());

  svc.SetDefaultReply(200, session(order("0200000abc")));
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  svc.SetDefaultReply(200, session("null"));
  int before = reports();
  ASSERT_TRUE(waitUntil([&] { return reports() >= before + 2; }));
  EXPECT_FALSE(made()[0]->closed);
  EXPECT_FALSE(log.Contains("Stop streaming"));
}

TEST_F(ModuleTest, StopInAReplyStopsTheStreamOnly) {
  svc.SetDefaultReply(200, session(order("0100000001")));
  start();
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  svc.SetDefaultReply(200, session(order("0100000001", R"(,"status":"stop")")));
  ASSERT_TRUE(waitUntil([&] { return made()[0]->closed.load(); }));
  // The line follows the close.
  EXPECT_TRUE(log.WaitFor("Stop streaming", 5000));
  int before = reports();
  ASSERT_TRUE(waitUntil([&] { return reports() >= before + 1; })) << "the program goes on";
}

TEST_F(ModuleTest, OnlyTheLaterOfTwoQuickOrdersIsApplied) {
  auto s = settings();
  s.OrderDebounce = 500ms;
  svc.SetDefaultReply(200, R"({"messageChannel":"test","messageServerUrl":")" + svc.Url("") + "\"}");
  start(s);
  auto a = std::make_shared<api::StramingInfo>();
  ASSERT_TRUE(api::DecodeJSON(order("0100000001"), *a));
  auto b = std::make_shared<api::StramingInfo>();
  ASSERT_TRUE(api::DecodeJSON(order("0200000abc"), *b));
  module->Orders().Send(a);
  module->Orders().Send(b);
  ASSERT_TRUE(waitApplied(0, 1));
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(appliedOrders(), std::vector<OrderPtr>{b});
  EXPECT_EQ(made()[0]->Order().Info.SourceID, "0200000abc");
  EXPECT_FALSE(log.Contains("Source: 0100000001"));
}

// What restarts a running stream depends on its delivery: the media server in WebRTC mode,
// the RTMP address otherwise; a change of the mode itself always restarts.
TEST(Decide, RestartRulesByDeliveryMode) {
  auto source = std::make_shared<FakeSource>("0100000001", "screen", core::Rect::Sized(0, 0, 640, 360),
                                             core::Color{1, 2, 3, 255});
  auto base = [] {
    api::StramingInfo o;
    o.SourceID = "0100000001";
    o.Status = "request";
    o.Quality = "720";
    o.StreamName = "s";
    o.RTMPURL = "rtmp://127.0.0.1/mgw/0";
    o.MediaServer = "127.0.0.1:8443";
    return o;
  };
  struct Case {
    const char* name;
    const char* mode;  // the running stream's streamMode
    std::function<void(api::StramingInfo&)> change;
    Decision want;
    Delivery next;
  } cases[] = {
      {"webrtc, another media server", "webrtc", [](auto& o) { o.MediaServer = "127.0.0.2:8443"; },
       Decision::Restart, Delivery::WebRTC},
      {"webrtc, another RTMP address", "webrtc", [](auto& o) { o.RTMPURL = "rtmp://127.0.0.1/mgw/1"; },
       Decision::Keep, Delivery::WebRTC},
      {"rtmp, another RTMP address", "", [](auto& o) { o.RTMPURL = "rtmp://127.0.0.1/mgw/1"; },
       Decision::Restart, Delivery::RTMP},
      {"rtmp, another media server", "", [](auto& o) { o.MediaServer = "127.0.0.2:8443"; }, Decision::Keep,
       Delivery::RTMP},
      {"webrtc switched away", "webrtc", [](auto& o) { o.ConferenceMode = "rtmp"; }, Decision::Restart,
       Delivery::RTMP},
      {"webrtc switched to empty", "webrtc", [](auto& o) { o.ConferenceMode = ""; }, Decision::Restart,
       Delivery::RTMP},
  };
  for (const auto& c : cases) {
    auto running = base();
    running.ConferenceMode = c.mode;
    FakeStream current(source, SnapshotOrder(running));
    auto next = running;
    c.change(next);
    auto snap = SnapshotOrder(next);
    EXPECT_EQ(Module::Decide(&current, true, snap), c.want) << c.name;
    EXPECT_EQ(snap.Mode, c.next) << c.name;
  }
}

// The "tracking" source follows the pointer with a window of the order's video size.
TEST_F(ModuleTest, TrackingSourceIdSharesAWindowOfTheOrderedSize) {
  svc.SetDefaultReply(200, session(order("tracking", R"(,"quality":"480")")));
  start();
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  auto src = made()[0]->Source();
  ASSERT_EQ(src->ID(), "tracking");
  EXPECT_EQ(src->Type(), capturing::SourceType::Tracking);
  src->Update();
  EXPECT_EQ(src->Rect().Dx(), api::Preset480->Width);
  EXPECT_EQ(src->Rect().Dy(), api::Preset480->Height);
  EXPECT_EQ(screen->Rect().Intersect(src->Rect()), src->Rect()) << "inside the screen";
}

// The cursor switches of an order that keeps the stream reach it at once: the debounce here is
// longer than the test, so only the immediate path can deliver them.
TEST_F(ModuleTest, CursorSwitchesSkipTheDebounce) {
  auto s = settings();
  s.OrderDebounce = 1h;
  svc.SetDefaultReply(200, R"({"messageChannel":"test","messageServerUrl":")" + svc.Url("") + "\"}");
  start(s);
  auto decode = [](const std::string& text) {
    auto o = std::make_shared<api::StramingInfo>();
    EXPECT_TRUE(api::DecodeJSON(text, *o));
    return o;
  };
  // Two quick orders: the later is applied at once and starts the stream.
  module->Orders().Send(decode(order("0100000001")));
  module->Orders().Send(decode(order("0100000001")));
  ASSERT_TRUE(waitApplied(0, 1));
  ASSERT_EQ(made().size(), 1u);
  auto st = made()[0];
  ASSERT_TRUE(st->Switches().ShowCursor);
  ASSERT_FALSE(st->Switches().ShowCursorArea);

  module->Orders().Send(decode(order("0100000001", R"(,"showCursor":false,"showCursorArea":true)")));
  ASSERT_TRUE(waitUntil([&] { return !st->Switches().ShowCursor && st->Switches().ShowCursorArea; }));
  // A change that restarts is still left to the debounce.
  module->Orders().Send(decode(order("0200000abc")));
  ASSERT_TRUE(waitUntil([&] { return made().size() == 2; }));
  EXPECT_FALSE(st->Switches().ShowCursor) << "a stream that is replaced keeps its switches";
  EXPECT_EQ(made().size(), 2u);
}

// A share whose window was closed: the next report comes at once (not a period later), without
// the window.
TEST_F(ModuleTest, GoneSourceBringsTheNextReportAtOnce) {
  auto s = settings();
  s.ReportInterval = 60s;
  svc.SetDefaultReply(200, session(order("0200000abc")));
  start(s);
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1 && made()[0]->runs == 1; }));
  int before = reports();
  adapter->SetSources({screen});
  auto st = made()[0];
  st->ended = true;
  st->gone();
  ASSERT_TRUE(waitUntil([&] { return reports() > before; }));
  auto last = svc.Requests().back();
  auto body = nlohmann::json::parse(last["body"].get<std::string>());
  ASSERT_EQ(body["sources"].size(), 1u);
  EXPECT_EQ(body["sources"][0]["id"], "0100000001");
  // The period is long: a refused report through a message ends the program now.
  svc.SetDefaultReply(404, "{}");
  push("{}");
  EXPECT_EQ(exitStatus(), ExitFailed);
}

TEST_F(ModuleTest, StopPushedThroughTheChannelEndsTheProgramWithTheFarewell) {
  svc.SetDefaultReply(200, session(order("0100000001")));
  start();
  ASSERT_TRUE(waitUntil([&] { return made().size() == 1; }));
  push(R"({"status":"STOP"})");
  EXPECT_EQ(exitStatus(), ExitOrdered);
  EXPECT_TRUE(log.Contains("Stopping"));
  EXPECT_TRUE(log.Contains("Message: &{"));
  // The update task may still log the stream's end after the farewell: only the control loop's
  // own order is fixed.
  auto lines = log.Lines();
  auto stopping = std::find(lines.begin(), lines.end(), "Stopping");
  ASSERT_NE(stopping, lines.end());
  auto farewell = std::find(stopping, lines.end(), "Stopped, exiting...");
  ASSERT_NE(farewell, lines.end());
  // The stop order's own report handed a sprite to the upload task: it went out before the
  // farewell, and nothing was uploaded after it.
  auto uploaded = [](const std::string& l) {
    return l.find("/upload/") != std::string::npos && l.find(" OK") != std::string::npos;
  };
  EXPECT_GE(std::count_if(lines.begin(), farewell, uploaded), 2) << "the first report's sprite and the stop's";
  EXPECT_EQ(std::find_if(farewell, lines.end(), uploaded), lines.end()) << "an upload after the farewell";
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& sess : svc.Control("GET", "/_control/eio/sessions"))
      for (const auto& p : sess["packets"])
        if (p["type"] == "close" && p["data"] == "bye") return true;
    return false;
  }));
}

TEST_F(ModuleTest, NoSourcesNoReport) {
  adapter->SetSources({});
  auto s = settings();
  s.ReportInterval = 20ms;
  start(s);
  // Each pass of the control loop lists the sources first; three passes over nothing.
  ASSERT_TRUE(waitUntil([&] { return adapter->listings >= 3; }));
  EXPECT_EQ(reports(), 0);
  adapter->SetSources({screen});
  ASSERT_TRUE(waitUntil([&] { return reports() >= 1; }));
}

}  // namespace
}  // namespace platform
