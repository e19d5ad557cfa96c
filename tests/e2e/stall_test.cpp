// The agent streaming to nginx-rtmp when the server stalls: nginx is stopped with SIGSTOP while
// the agent publishes a picture that changes every frame at a high rate, so that the socket
// buffers fill and the agent's writes block. The agent must see the stall, reconnect once nginx
// continues, stream a decodable picture again, and keep its memory bounded meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

constexpr int width = 640, height = 360;

// Peak resident memory of a running process, in bytes.
size_t peakResident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Fresh noise over the whole screen, over and over: the encoder cannot shrink it, so the
// stream runs at its ordered bitrate.
class NoisePainter {
 public:
  explicit NoisePainter(const std::string& display)
      : task_([this, display](std::stop_token st) { paint(display, st); }) {}

 private:
  static void paint(const std::string& display, std::stop_token st) {
    x11test::Client c(display);
    Window w = c.Paint(core::Rect::Sized(0, 0, width, height), 0);
    GC gc = XCreateGC(c.Dpy(), w, 0, nullptr);
    std::vector<uint32_t> pixels(size_t(width) * height);
    XImage* img = XCreateImage(c.Dpy(), DefaultVisual(c.Dpy(), 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), width, height, 32, 0);
    std::mt19937 rng(7);
    while (!st.stop_requested()) {
      for (auto& p : pixels) p = rng();
      XPutImage(c.Dpy(), w, gc, img, 0, 0, 0, 0, width, height);
      c.Sync();
      std::this_thread::sleep_for(20ms);  // pacing only: about the agent's frame rate
    }
    img->data = nullptr;  // the pixels are the vector's
    XDestroyImage(img);
    XFreeGC(c.Dpy(), gc);
  }

  std::jthread task_;
};

// Width, height and number of pictures of a recording; zeros when ffprobe cannot read it.
struct Probe {
  int width = 0, height = 0, frames = 0;
};
Probe probe(const std::string& flv) {
  Probe p;
  testsupport::Process ff({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", flv});
  auto line = ff.ReadLine(60s);
  ff.Wait(60s);
  if (line) std::sscanf(line->c_str(), "%d,%d,%d", &p.width, &p.height, &p.frames);
  return p;
}

TEST(StallE2E, StoppedServerIsSeenAndTheStreamComesBackWithBoundedMemory) {
  x11test::Xvfb x(fmt::format("{}x{}", width, height));
  testsupport::NginxRtmp rtmp;
  testsupport::DevService svc;
  testsupport::TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::filesystem::create_symlink(AGENT_BINARY, exe);
  auto log = [&] { return ReadFile(dir.Path() + "/vostrel-screensharing.log"); };
  auto count = [&](const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  };
  auto recorded = [&] {
    auto path = rtmp.Recording("e2e");
    return std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
  };
  NoisePainter noise(x.Name());

  // The sanitizer's quarantine would hold freed memory: without it the peak measures the agent.
  testsupport::Process agent({exe, svc.Url("/api/report", "e2e.localhost")},
                             {"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + dir.Path(),
                              "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  ASSERT_TRUE(x11test::Eventually([&] { return !svc.Requests().empty(); }, 30s)) << log();
  auto body = nlohmann::json::parse(svc.Requests()[0]["body"].get<std::string>());
  std::string id = body["sources"][0]["id"];
  // 20 Mbit/s, the floor as high as the ceiling: the adaptive bitrate does not back off when
  // the acknowledgements stop, and the buffers between agent and server fill within seconds.
  nlohmann::json order = {{"rtmpUrl", rtmp.Url()},
                          {"streamName", "e2e"},
                          {"sourceId", id},
                          {"status", "request"},
                          {"quality", "360"},
                          {"settings",
                           {{"width", width},
                            {"height", height},
                            {"minBitrate", 20000},
                            {"maxBitrate", 20000},
                            {"frameRate", 25},
                            {"keyframeInterval", 1}}}};
  svc.SetDefaultReply(
      200, nlohmann::json({{"messageServerUrl", svc.Url("")}, {"messageChannel", "test"}, {"message", order}})
               .dump());
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        return svc.Control("POST", "/_control/eio/push",
                           {{"channel", "test"}, {"messages", {R"({"key":"refresh"})"}}})["delivered"] > 0;
      },
      30s));
  ASSERT_TRUE(x11test::Eventually([&] { return recorded() > 2'000'000; }, 60s)) << log();
  size_t before = peakResident(agent.Pid());
  ASSERT_GT(before, 0u);

  // Stopped until the agent has given up on its writes: its own write timeout decides when.
  ASSERT_EQ(::kill(rtmp.Pid(), SIGSTOP), 0);
  bool stalled = x11test::Eventually([&] { return count("Error: i/o timeout") >= 1; }, 60s);
  ASSERT_EQ(::kill(rtmp.Pid(), SIGCONT), 0);
  ASSERT_TRUE(stalled) << log();

  // A new session publishes again: nginx starts a new recording, which decodes.
  ASSERT_TRUE(x11test::Eventually([&] { return count("NetStream.Publish.Start") >= 2; }, 90s)) << log();
  // About 100 KB a picture at this rate (more when the rate control overshoots): 3 MB hold
  // well over the ten pictures asked for below.
  size_t start = recorded();
  ASSERT_TRUE(x11test::Eventually([&] { return recorded() > start + 3'000'000; }, 60s)) << log();
  Probe p = probe(rtmp.Recording("e2e"));
  EXPECT_EQ(p.width, width);
  EXPECT_EQ(p.height, height);
  EXPECT_GT(p.frames, 10);
  size_t after = peakResident(agent.Pid());
  EXPECT_LE(after, before + 20 * 1024 * 1024)
      << fmt::format("peak {} KiB before the stall, {} KiB after", before / 1024, after / 1024);
  agent.Kill();
}

}  // namespace
