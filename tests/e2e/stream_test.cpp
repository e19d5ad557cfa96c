// The agent binary streaming for real: an X display with a known picture, the devservice as the
// service, nginx-rtmp as the media server, and ffmpeg pulling back what was published.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/mediaserver.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

struct Frame {
  int width = 0, height = 0;
  std::string rgb;  // rgb24 rows
  core::Color At(int x, int y) const {
    size_t i = (size_t(y) * width + x) * 3;
    return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2]), 255};
  }
};

// Size of the recording's video, and one of its last pictures. The recording may still be
// growing: it has no index or duration yet, so the pictures are counted by decoding.
Frame lastFrame(const std::string& flv) {
  Frame f;
  testsupport::TempDir tmp;
  int frames = 0;
  {
    testsupport::Process probe({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                                flv});
    auto line = probe.ReadLine(60s);
    probe.Wait(60s);
    if (!line || std::sscanf(line->c_str(), "%d,%d,%d", &f.width, &f.height, &frames) != 3) return f;
  }
  std::string out = tmp.Path() + "/frame.rgb";
  auto r = testsupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", flv, "-vf",
                             fmt::format("select=gte(n\\,{})", std::max(0, frames - 3)), "-frames:v", "1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", out},
                            60s);
  EXPECT_EQ(r.status, 0) << r.err;
  f.rgb = ReadFile(out);
  if (f.rgb.size() != size_t(f.width) * f.height * 3) f.rgb.clear();
  return f;
}

::testing::AssertionResult near(core::Color got, core::Color want, int tol = 40) {
  if (std::abs(got.R - want.R) <= tol && std::abs(got.G - want.G) <= tol && std::abs(got.B - want.B) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << fmt::format("got ({},{},{}) want ({},{},{})", got.R, got.G, got.B, want.R, want.G, want.B);
}

// A 1280x720 picture of the four quadrants the fixture paints.
void expectQuadrants(const Frame& f) {
  ASSERT_EQ(f.width, 1280);
  ASSERT_EQ(f.height, 720);
  ASSERT_EQ(f.rgb.size(), size_t(1280 * 720 * 3));
  EXPECT_TRUE(near(f.At(100, 100), {0xE0, 0x10, 0x10, 255}));
  EXPECT_TRUE(near(f.At(1180, 100), {0x10, 0xC0, 0x10, 255}));
  EXPECT_TRUE(near(f.At(100, 620), {0x10, 0x10, 0xE0, 255}));
  EXPECT_TRUE(near(f.At(1180, 620), {0xF0, 0xF0, 0xF0, 255}));
}

class StreamE2E : public ::testing::Test {
 protected:
  x11test::Xvfb x;
  x11test::Client desk{x.Name()};
  testsupport::NginxRtmp rtmp;
  testsupport::DevService svc;
  testsupport::TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::unique_ptr<testsupport::Process> agent;

  void SetUp() override {
    std::filesystem::create_symlink(AGENT_BINARY, exe);
    // Four quadrants of known colours over the whole screen.
    desk.Paint(core::Rect::Sized(0, 0, 960, 540), 0xE01010);
    desk.Paint(core::Rect::Sized(960, 0, 960, 540), 0x10C010);
    desk.Paint(core::Rect::Sized(0, 540, 960, 540), 0x1010E0);
    desk.Paint(core::Rect::Sized(960, 540, 960, 540), 0xF0F0F0);
    desk.Sync();
  }

  void TearDown() override {
    if (agent) agent->Kill();
  }

  std::string log() { return ReadFile(dir.Path() + "/vostrel-screensharing.log"); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }

  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + dir.Path()};
    all.insert(all.end(), env.begin(), env.end());
    agent = std::make_unique<testsupport::Process>(
        std::vector<std::string>{exe, svc.Url("/api/report", "e2e.localhost")}, all);
    ASSERT_TRUE(x11test::Eventually([&] { return !svc.Requests().empty(); }, 30s)) << log();
  }

  std::string screenID() {
    auto body = nlohmann::json::parse(svc.Requests()[0]["body"].get<std::string>());
    return body["sources"][0]["id"];
  }

  // From the next report on, the service orders `order`; a message makes that report come now.
  void order(const nlohmann::json& order) {
    svc.ReplySession(order);
    push(R"({"key":"refresh"})");
  }
  void push(const std::string& msg) {
    ASSERT_TRUE(x11test::Eventually([&] { return svc.Push(msg) > 0; }, 30s));
  }
  nlohmann::json streamOrder(const std::string& source, const std::string& quality) {
    return {{"rtmpUrl", rtmp.Url()}, {"streamName", "e2e"}, {"sourceId", source},    {"status", "request"},
            {"quality", quality},    {"showCursor", true},  {"showCursorArea", true}};
  }
  // Waits until the recording holds a few seconds of pictures.
  void waitForPictures(size_t connectedLines) {
    ASSERT_TRUE(x11test::Eventually([&] { return count("Connected\n") >= connectedLines; }, 60s)) << log();
    auto size0 = std::filesystem::exists(rtmp.Recording("e2e"))
                     ? std::filesystem::file_size(rtmp.Recording("e2e"))
                     : 0;
    ASSERT_TRUE(x11test::Eventually(
        [&] {
          return std::filesystem::exists(rtmp.Recording("e2e")) &&
                 std::filesystem::file_size(rtmp.Recording("e2e")) > size0 + 20000;
        },
        60s))
        << log();
    std::this_thread::sleep_for(2s);  // a couple of seconds of stream to cut a frame from
  }
};

TEST_F(StreamE2E, ScreenAtTheOrderedSizeWithHighlightThenQualityChangeThenStop) {
  // The pointer in the middle of the red quadrant.
  XWarpPointer(desk.Dpy(), None, desk.Root(), 0, 0, 0, 0, 480, 270);
  desk.Sync();
  start();
  std::string id = screenID();
  order(streamOrder(id, "720"));
  waitForPictures(1);

  Frame f = lastFrame(rtmp.Recording("e2e"));
  ASSERT_NO_FATAL_FAILURE(expectQuadrants(f));
  // The pointer at (480,270) lands at (320,180) in the frame; the highlight disc (radius 32)
  // tints the red around it, away from the cursor image that hangs below and right.
  core::Color tinted = f.At(320 - 20, 180 - 20);
  core::Color plain = f.At(320 - 100, 180 - 100);
  EXPECT_TRUE(near(plain, {0xE0, 0x10, 0x10, 255}));
  EXPECT_GT(std::abs(tinted.G - plain.G) + std::abs(tinted.R - plain.R), 20)
      << fmt::format("({},{},{}) vs ({},{},{})", tinted.R, tinted.G, tinted.B, plain.R, plain.G, plain.B);

  // A quality change in the reply restarts the stream at the new size.
  order(streamOrder(id, "480"));
  ASSERT_TRUE(
      x11test::Eventually([&] { return logged("Source or settings changed: " + id + " -> " + id); }, 30s))
      << log();
  waitForPictures(2);
  f = lastFrame(rtmp.Recording("e2e"));
  EXPECT_EQ(f.width, 854);
  EXPECT_EQ(f.height, 480);

  // A stop pushed through the channel ends the agent in order.
  push(R"({"key":"k","data":{"status":"stop"}})");
  auto st = agent->Wait(30s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(logged("Stopping\n"));
  EXPECT_TRUE(log().ends_with("Stopped, exiting...\n"));
}

TEST_F(StreamE2E, ReconnectsWhenTheServerComesBack) {
  start();
  order(streamOrder(screenID(), "360"));
  waitForPictures(1);
  rtmp.Stop();
  rtmp.Start();
  waitForPictures(2);
  Frame f = lastFrame(rtmp.Recording("e2e"));
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 360);
  ASSERT_FALSE(f.rgb.empty());
  EXPECT_TRUE(near(f.At(50, 50), {0xE0, 0x10, 0x10, 255}));
}

// A display setting makes the shared screen smaller: the next report lists it at its new size,
// and the share goes on with the new picture, no capture failing on the way.
TEST_F(StreamE2E, ShareOfAResizedScreenGoesOnAtItsNewSize) {
  start();
  std::string id = screenID();
  order(streamOrder(id, "720"));
  waitForPictures(1);
  // Frame (700,400) shows screen (1050,600) now, in the white quadrant.
  Frame f = lastFrame(rtmp.Recording("e2e"));
  ASSERT_EQ(f.rgb.size(), size_t(1280 * 720 * 3));
  EXPECT_TRUE(near(f.At(700, 400), {0xF0, 0xF0, 0xF0, 255}));

  desk.ShrinkScreen(1280, 720);
  size_t reports = svc.Requests().size();
  push(R"({"key":"refresh"})");
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        auto reqs = svc.Requests();
        for (size_t i = reports; i < reqs.size(); i++) {
          auto body = nlohmann::json::parse(reqs[i]["body"].get<std::string>());
          for (const auto& s : body["sources"])
            if (s["id"] == id && s["bounds"] == "0:0:1280:720") return true;
        }
        return false;
      },
      30s))
      << log();
  waitForPictures(1);
  // Unscaled now: frame (700,400) is screen (700,400), in the red quadrant.
  f = lastFrame(rtmp.Recording("e2e"));
  ASSERT_EQ(f.rgb.size(), size_t(1280 * 720 * 3));
  EXPECT_TRUE(near(f.At(700, 400), {0xE0, 0x10, 0x10, 255}));
  EXPECT_TRUE(near(f.At(1100, 600), {0xF0, 0xF0, 0xF0, 255}));
  EXPECT_EQ(count("Capture: "), 0u) << log();
  EXPECT_EQ(count("Handshake complete\n"), 1u) << "the share went on in its session\n" << log();
}

TEST_F(StreamE2E, WindowSourceFollowsItsWindow) {
  // A titled window on the screen; a window manager would list it, bare Xvfb lists mapped children.
  Window w = desk.Make(core::Rect::Sized(100, 100, 640, 360), 0x30A0F0, "Shared window");
  desk.Sync();
  start();
  std::string id;
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        for (const auto& req : svc.Requests()) {
          auto body = nlohmann::json::parse(req["body"].get<std::string>());
          for (const auto& s : body["sources"])
            if (s["type"] == "window" && s["name"] == "Shared window") id = s["id"];
        }
        if (id.empty()) push(R"({"key":"refresh"})");
        return !id.empty();
      },
      30s));
  order(streamOrder(id, "360"));
  waitForPictures(1);
  XMoveWindow(desk.Dpy(), w, 1200, 600);
  desk.Sync();
  std::this_thread::sleep_for(2s);
  Frame f = lastFrame(rtmp.Recording("e2e"));
  ASSERT_EQ(f.width, 640);
  ASSERT_FALSE(f.rgb.empty());
  // The window fills the frame wherever it is on the screen.
  EXPECT_TRUE(near(f.At(20, 20), {0x30, 0xA0, 0xF0, 255}));
  EXPECT_TRUE(near(f.At(620, 340), {0x30, 0xA0, 0xF0, 255}));
}

TEST_F(StreamE2E, WebRTCOrderPublishesTheScreenToTheMediaServer) {
  testsupport::MediaServer media;
  start({media.CaEnv()});
  auto o = streamOrder(screenID(), "720");
  o["streamMode"] = "webrtc";
  o["rtcHost"] = media.Host();
  o["eventSessionId"] = 42;
  order(o);
  auto session = [&] {
    auto s = media.Sessions();
    return s.empty() ? nlohmann::json() : s.back();
  };
  ASSERT_TRUE(
      x11test::Eventually([&] { return session().is_object() && session()["rtp_packets"] > 200; }, 60s))
      << log() << media.Status().dump();
  EXPECT_EQ(session()["room"], "42");
  EXPECT_EQ(session()["stream"], "e2e");
  EXPECT_EQ(session()["srtp_errors"], 0);
  EXPECT_TRUE(logged("Publish: https://" + media.Host() + "/rtc/room/42/stream/e2e\n"));

  // A picture loss at the server brings a key picture from the agent's encoder.
  ASSERT_EQ(media.Control("POST", "/control/pli")["sent"], 1);
  ASSERT_TRUE(x11test::Eventually([&] { return session()["keyframes_since_request"] >= 1; }, 30s))
      << media.Status().dump();

  media.Finish();
  std::string rec = session()["recording"];
  auto probe = testsupport::ProbeRecording(rec);
  EXPECT_EQ(probe.error, "");
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_TRUE(probe.firstIsKey) << "the recording must start with a decodable key picture";
  Frame f = lastFrame(rec);
  ASSERT_NO_FATAL_FAILURE(expectQuadrants(f));
}

// The media server cuts the share's TCP connection mid-stream: the agent notices at once (not at
// the peer's liveness, a minute later), says so once, and publishes a new session that starts with
// a decodable key picture.
TEST_F(StreamE2E, WebRTCShareComesBackAfterItsConnectionIsReset) {
  testsupport::MediaServer media;
  start({media.CaEnv()});
  auto o = streamOrder(screenID(), "720");
  o["streamMode"] = "webrtc";
  o["rtcHost"] = media.Host();
  o["eventSessionId"] = 7;
  order(o);
  auto sessions = [&] { return media.Sessions(); };
  ASSERT_TRUE(
      x11test::Eventually([&] { return sessions().size() == 1 && sessions()[0]["pictures"] > 25; }, 60s))
      << log() << media.Status().dump();

  ASSERT_EQ(media.Control("POST", "/control/drop")["dropped"], 1);
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        return sessions().size() == 2 && sessions()[1]["keyframes"] >= 1 &&
               sessions()[1]["rtp_packets"] > 200;
      },
      60s))
      << log() << media.Status().dump();
  EXPECT_EQ(count("] connection lost: "), 1u) << log();  // the peer says it once
  EXPECT_FALSE(logged("offline, closing")) << "the loss was noticed before liveness";

  media.Finish();
  auto probe = testsupport::ProbeRecording(sessions()[1]["recording"]);
  EXPECT_EQ(probe.error, "");
  EXPECT_TRUE(probe.firstIsKey) << "the new session must start with a decodable key picture";
}

}  // namespace
