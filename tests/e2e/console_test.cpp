// The devservice's console driven in headless Chromium against the agent binary on an X display
// of known colours, with nginx-rtmp cutting the stream into HLS for the page's player. The
// browser side is tools/devservice/test/console_driver.js; this side runs the peers and checks
// what reached the agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

TEST(ConsoleE2E, ThumbnailsShareWatchSwitchStopAndBadInput) {
  x11test::Xvfb x;
  x11test::Client desk{x.Name()};
  // Four quadrants of known colours, the pointer in the middle of the red one.
  desk.Paint(core::Rect::Sized(0, 0, 960, 540), 0xE01010);
  desk.Paint(core::Rect::Sized(960, 0, 960, 540), 0x10C010);
  desk.Paint(core::Rect::Sized(0, 540, 960, 540), 0x1010E0);
  desk.Paint(core::Rect::Sized(960, 540, 960, 540), 0xF0F0F0);
  XWarpPointer(desk.Dpy(), None, desk.Root(), 0, 0, 0, 0, 480, 270);
  desk.Sync();

  testsupport::NginxRtmp rtmp(/*hls=*/true);
  testsupport::DevService svc({"--rtmp-url", rtmp.Url(), "--hls-dir", rtmp.HlsDir()});
  testsupport::TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::filesystem::create_symlink(AGENT_BINARY, exe);
  std::string logPath = dir.Path() + "/vostrel-screensharing.log";
  auto log = [&] { return ReadFile(logPath); };

  testsupport::Process agent({exe, svc.Url("/api/report", "e2e.localhost")},
                             {"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + dir.Path()});

  // In the 1280x720 video the pointer lands at (320,180); the highlight disc (radius 32) tints
  // the red left of it, clear of the arms of Xvfb's X-shaped cursor.
  nlohmann::json probe = {{"screen", {100, 100, 0xE0, 0x10, 0x10}}, {"tinted", {302, 180}}, {"plain", {220, 80}}};
  // The page as it was when a step failed.
  std::string shot = std::filesystem::absolute(testsupport::BinaryDir() + "/console-failure.png").string();
  testsupport::Process driver({"node", testsupport::SourceDir() + "/tools/devservice/test/console_driver.js", "--url",
                               svc.Url("/"), "--log", logPath, "--probe", probe.dump(), "--shot", shot});
  std::string steps;
  while (auto line = driver.ReadLine(240s)) {
    std::printf("console_driver: %s\n", line->c_str());
    steps += *line + "\n";
  }
  auto status = driver.Wait(30s);
  ASSERT_TRUE(status) << steps;
  ASSERT_EQ(*status, 0) << steps << driver.Stderr() << "the page: " << shot << "\nagent's log:\n" << log();
  EXPECT_TRUE(steps.ends_with("ok\n")) << steps;

  // The page's End agent button pushed a stop: the agent ended in order.
  auto st = agent.Wait(30s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0);
  EXPECT_NE(log().find("Stopping\n"), std::string::npos) << log();

  // The orders went out as session replies too: the agent logs each reply it got.
  EXPECT_NE(log().find("\"status\":\"idle\""), std::string::npos) << log();
}

}  // namespace
