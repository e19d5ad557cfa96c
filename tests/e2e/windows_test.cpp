// The Windows program as it ships (the x86_64 build's folder), run under Wine on a virtual X
// display against the same local peers as the Linux program: the devservice as the service and
// nginx-rtmp as the media server, with a test window of its own on the Wine desktop.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/devservice.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
namespace fs = std::filesystem;

const std::string kWine = "/usr/lib/wine/wine64";
const std::string kProgram = "vostrel-screensharing";

std::string windowsBuild() {
  return WINDOWS_BUILD_DIR;
}

::testing::AssertionResult near(const std::string& rgb, size_t at, uint32_t want, int tol = 40) {
  if (at + 3 > rgb.size()) return ::testing::AssertionFailure() << "outside the picture";
  int r = uint8_t(rgb[at]), g = uint8_t(rgb[at + 1]), b = uint8_t(rgb[at + 2]);
  int wr = int(want >> 16) & 0xFF, wg = int(want >> 8) & 0xFF, wb = int(want) & 0xFF;
  if (std::abs(r - wr) <= tol && std::abs(g - wg) <= tol && std::abs(b - wb) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("got ({},{},{}) want ({},{},{})", r, g, b, wr, wg, wb);
}

class WindowsE2E : public ::testing::Test {
 protected:
  static std::string prefix;

  static void SetUpTestSuite() {
    // The Wine prefix is made once per build directory: wineboot takes a while.
    prefix = testsupport::BinaryDir() + "/wine/prefix";
    auto r = testsupport::Run({testsupport::SourceDir() + "/tests/platform/windows/wine.sh", "prefix", prefix}, 600s);
    ASSERT_EQ(r.status, 0) << "wine prefix: " << r.err;
  }

  x11test::Xvfb x;
  testsupport::NginxRtmp rtmp;
  testsupport::DevService svc;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> window, agent;

  void SetUp() override {
    std::string shipped = windowsBuild() + "/" + kProgram;
    ASSERT_TRUE(fs::exists(shipped + "/" + kProgram + ".exe"))
        << "no Windows program in " << shipped << ": build it first (cmake --preset windows-x86_64 && "
        << "cmake --build --preset windows-x86_64)";
    ASSERT_TRUE(fs::exists(helperExe())) << helperExe();
    // The shipped folder as a user unpacks it: the program finds nothing else beside it.
    fs::copy(shipped, dir.Path() + "/" + kProgram, fs::copy_options::recursive);
  }

  void TearDown() override {
    if (agent) agent->Kill();
    if (window) window->Kill();
    testsupport::Run({"env", "WINEPREFIX=" + prefix, "/usr/lib/wine/wineserver", "-k"}, 60s);
  }

  static std::string helperExe() { return windowsBuild() + "/tests/platform/windows/windows_helper.exe"; }
  std::string exe() const { return dir.Path() + "/" + kProgram + "/" + kProgram + ".exe"; }
  std::string logPath() const { return dir.Path() + "/" + kProgram + "/" + kProgram + ".log"; }
  std::string log() const { return ReadFile(logPath()); }
  bool logged(const std::string& s) const { return log().find(s) != std::string::npos; }

  std::vector<std::string> env() const {
    return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + x.Name()};
  }
  std::unique_ptr<testsupport::Process> wine(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kWine);
    return std::make_unique<testsupport::Process>(argv, env());
  }
  std::string link() const { return svc.Url("/api/report", "e2e.localhost"); }

  void push(const std::string& msg) {
    ASSERT_TRUE(x11test::Eventually([&] { return svc.Push(msg) > 0; }, 60s));
  }

  // The last report's source named `name`, or null.
  nlohmann::json source(const std::string& name) {
    auto reqs = svc.Requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      auto body = nlohmann::json::parse((*it)["body"].get<std::string>(), nullptr, false);
      if (!body.is_object() || !body.contains("sources")) continue;
      for (auto& s : body["sources"])
        if (s.value("name", "") == name) return s;
      return nullptr;
    }
    return nullptr;
  }
};

std::string WindowsE2E::prefix;

// Reports the Wine desktop with the test window, streams that window at 720p over RTMP, refuses a
// second copy of itself, ends the share when the window closes and stops in order on a pushed
// stop.
TEST_F(WindowsE2E, ReportsStreamsAWindowAndStopsOnAPushedStop) {
  // 1600x900 at (40,40): a 720p picture is that window shrunk to 0.8 of its size (a smaller
  // window would be centred at its own size, never enlarged).
  window = wine({helperExe(), "window", "Vostrel test window", "40", "40", "1600", "900", "D02020", "2040D0"});
  auto handle = window->ReadLine(120s);
  ASSERT_TRUE(handle) << window->Stderr();

  agent = wine({exe(), link()});
  ASSERT_TRUE(x11test::Eventually([&] { return !source("Vostrel test window").is_null(); }, 120s))
      << log() << agent->Stderr();

  // What the service saw: the product's identity, the screen, the window and the sprite.
  auto reqs = svc.Requests();
  std::string agentHeader;
  for (auto& h : reqs[0]["headers"])
    if (h[0] == "User-Agent") agentHeader = h[1];
  EXPECT_EQ(agentHeader, "VostrelScreenSharing/v5.0.4 (Kestrava windows)");
  auto body = nlohmann::json::parse(reqs.back()["body"].get<std::string>());
  ASSERT_GE(body["sources"].size(), 2u) << body.dump();
  EXPECT_EQ(body["sources"][0]["type"], "screen");
  EXPECT_EQ(body["sources"][0]["bounds"], "0:0:1920:1080");
  auto win = source("Vostrel test window");
  EXPECT_EQ(win["type"], "window");
  EXPECT_EQ(win["bounds"], "40:40:1600:900");
  ASSERT_TRUE(x11test::Eventually([&] { return !svc.Uploads().empty(); }, 60s)) << log();
  EXPECT_GT(svc.Uploads()[0]["length"].get<int>(), 1000);
  // The log lies beside the program.
  EXPECT_TRUE(logged("Vostrel ScreenSharing Module v5.0.4 (Kestrava) windows amd64\n")) << log();

  // A second copy of the program, from another folder, is refused before it makes a log.
  {
    testsupport::TempDir other;
    fs::copy(exe(), other.Path() + "/" + kProgram + ".exe");
    std::string before = log();
    auto second = wine({other.Path() + "/" + kProgram + ".exe", link()});
    auto st = second->Wait(120s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    // Before its log is made, it says why on its standard error (Wine hands a GUI program the
    // standard handles of the process that started it).
    EXPECT_NE(second->Stderr().find("Another instance of application is detected, exiting..."), std::string::npos)
        << second->Stderr();
    EXPECT_FALSE(fs::exists(other.Path() + "/" + kProgram + ".log")) << "refused before its log is made";
    EXPECT_EQ(log().substr(0, before.size()), before);
  }

  // A 720p order of the window.
  std::string id = win["id"];
  nlohmann::json order = {{"rtmpUrl", rtmp.Url()}, {"streamName", "wine"}, {"sourceId", id},
                          {"status", "request"},   {"quality", "720"},     {"showCursor", true},
                          {"showCursorArea", true}};
  svc.ReplySession(order);
  push(R"({"key":"refresh"})");
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(rtmp.Recording("wine"), ec) > 50000 && !ec;
      },
      120s))
      << log();

  // One of the recording's pictures: 1280x720 with the window's two halves.
  testsupport::TempDir tmp;
  std::string raw = tmp.Path() + "/frame.rgb";
  auto r = testsupport::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", rtmp.Recording("wine"), "-vf",
                             "select=gte(n\\,5)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw},
                            120s);
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::Process probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height", "-of", "csv=p=0", rtmp.Recording("wine")});
  auto line = probe.ReadLine(60s);
  EXPECT_EQ(probe.Wait(60s), 0) << probe.Stderr();
  EXPECT_EQ(line.value_or(""), "h264,1280,720");
  std::string rgb = ReadFile(raw);
  ASSERT_EQ(rgb.size(), size_t(1280 * 720 * 3));
  auto at = [](int px, int py) { return (size_t(py) * 1280 + size_t(px)) * 3; };
  // The halves meet at x 640; the pointer (the middle of the screen) is drawn near (736,400).
  EXPECT_TRUE(near(rgb, at(200, 360), 0xD02020));
  EXPECT_TRUE(near(rgb, at(600, 100), 0xD02020));
  EXPECT_TRUE(near(rgb, at(680, 100), 0x2040D0));
  EXPECT_TRUE(near(rgb, at(1100, 360), 0x2040D0));
  EXPECT_TRUE(near(rgb, at(10, 10), 0xD02020));
  EXPECT_TRUE(near(rgb, at(1270, 710), 0x2040D0));

  // The shared window closes (its program ends): the share ends with one line, and the
  // program goes on.
  window->Kill();
  ASSERT_TRUE(x11test::Eventually([&] { return logged("Error: Source is gone\n"); }, 60s)) << log();
  EXPECT_FALSE(logged("Capture: ")) << "no capture failed before it: " << log();

  // A stop pushed through the channel ends the program in order.
  push(R"({"key":"k","data":{"status":"stop"}})");
  auto st = agent->Wait(120s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0) << log();
  EXPECT_TRUE(log().ends_with("Stopped, exiting...\n")) << log();
}

}  // namespace
