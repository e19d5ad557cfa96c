// Shares of an X11 screen through the stream's own task, on a real X server, with a publisher
// that counts pictures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "platform/stream.h"
#include "platform/x11/adapter.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using core::Rect;
using x11test::Client;
using x11test::Xvfb;

class CountingConn : public capturing::Conn {
 public:
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override {
    std::lock_guard l(mu_);
    pictures_++;
    cv_.notify_all();
    return {};
  }
  core::Status Close() override { return {}; }
  size_t Pictures() {
    std::lock_guard l(mu_);
    return pictures_;
  }
  // Whether `n` pictures have come before `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pictures_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pictures_ = 0;
};

// While outputs change, a monitor may reach past the root for a while (here the root shrinks
// under a monitor of its own): a share of that screen goes on with the part the root holds,
// every capture of it good.
TEST(X11Share, GoesOnWhileTheMonitorReachesPastTheRoot) {
  Xvfb x("1920x1080");
  Client c(x.Name());
  c.Paint(Rect::Sized(0, 0, 1920, 1080), 0x3060A0);
  c.SetMonitor("LEFT", true, Rect::Sized(0, 0, 960, 1080), true);
  c.SetMonitor("RIGHT", false, Rect::Sized(960, 0, 960, 1080));
  auto adapter = *platform::x11::NewAdapter({"agent"}, x11test::On(x.Name()));
  capturing::DisplaySourcePtr right;
  for (auto& s : adapter->GetDisplaySources())
    if (s->Name() == "RIGHT") right = s;
  ASSERT_NE(right, nullptr);

  core::LogCapture log;
  api::StramingInfo order;
  order.SourceID = right->ID();
  order.StreamName = "s";
  order.Status = "request";
  order.Settings =
      std::make_shared<api::StreamingSettings>(api::StreamingSettings{160, 180, 500, 1000, 25, 10});
  auto conn = std::make_shared<CountingConn>();
  platform::StreamSettings s;
  s.RetryPause = 10ms;
  s.CapturePause = 1ms;
  s.PublishRTMP = [&](const api::StramingInfo&,
                      const std::function<bool()>&,
                      const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
    return std::shared_ptr<capturing::Conn>(conn);
  };
  auto st = std::make_shared<platform::Stream>(adapter, adapter->CreateCursor(), right,
                                               platform::SnapshotOrder(order), s);
  st->Run();
  ASSERT_TRUE(conn->WaitFor(3)) << "no pictures before the change";

  c.ShrinkScreen(1280, 720);
  size_t from = conn->Pictures();
  // A second of pictures at the ordered rate, all taken after the change.
  EXPECT_TRUE(conn->WaitFor(from + 26)) << "the pictures stopped";
  EXPECT_EQ(right->Rect(), Rect::Sized(960, 0, 320, 720));
  EXPECT_TRUE(st->IsRunning());
  st->Close();
  // The stream's task lets go of it (and of its X connections) once it has ended: before the
  // server goes.
  std::weak_ptr<platform::Stream> released = st;
  st.reset();
  EXPECT_TRUE(x11test::Eventually([&] { return released.expired(); }));
  for (const auto& l : log.Lines()) {
    EXPECT_FALSE(l.starts_with("Capture: ")) << l;
    EXPECT_FALSE(l.starts_with("Error: ")) << l;
  }
}

}  // namespace
