#include "platform/x11/adapter.h"

#include <algorithm>
#include <mutex>

#include "capturing/screens.h"
#include "core/log.h"
#include "platform/x11/bitmap.h"
#include "platform/x11/connection.h"
#include "platform/x11/cursor.h"
#include "platform/x11/sources.h"

namespace platform::x11 {

namespace {

class Adapter : public capturing::Adapter {
 public:
  Adapter(std::shared_ptr<Connection> conn, std::vector<std::string> args)
      : conn_(std::move(conn)), args_(std::move(args)) {}

  std::unique_ptr<capturing::Bitmap> CreateBitmap(int width, int height) override {
    return Bitmap::New(conn_, width, height);
  }

  std::shared_ptr<capturing::Cursor> CreateCursor() override {
    return std::make_shared<Cursor>(conn_->Name, conn_->Origin, conn_);
  }

  // The screens, then the windows of now. A screen listed before (the same monitor, number and
  // primary flag) keeps its object, brought up to date: a running share of it follows a new
  // size, and only new or rearranged screens are logged.
  std::vector<capturing::DisplaySourcePtr> GetDisplaySources() override {
    auto now = ListScreens(conn_);
    std::vector<capturing::DisplaySourcePtr> out;
    {
      std::lock_guard lock(mu_);
      capturing::KeepListedScreens(screens_, now, [](auto& s) {
        core::Logf("Screen: {} -> {}", s.Handle(), s.Name());
      });
      screens_ = now;
      out.assign(screens_.begin(), screens_.end());
    }
    for (auto& w : ListWindows(conn_)) {
      core::Logf("Window: {} -> {}", w->Handle(), w->Name());
      out.push_back(w);
    }
    return out;
  }

  std::string GetLink() override { return args_.size() > 1 ? args_[1] : std::string(); }

  std::vector<capturing::ScreenSourcePtr> GetScreenSources() override {
    auto screens = ListScreens(conn_);
    return {screens.begin(), screens.end()};
  }

  void Run(const std::function<void()>& start) override { start(); }
  // Window pixels are kept off screen all along (Composite): nothing to set up per pass.
  void StartPreview() override {}
  void StopPreview() override {}

 private:
  const std::shared_ptr<Connection> conn_;
  const std::vector<std::string> args_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ScreenSource>> screens_;  // guarded by mu_
};

}  // namespace

core::Result<std::shared_ptr<capturing::Adapter>> NewAdapter(std::vector<std::string> args, Options opts) {
  auto conn = Connection::Open(opts.Display, opts.UseShm, opts.UseComposite, opts.CaptureRest);
  if (!conn) return core::Fail(conn.error());
  (*conn)->Rest = opts.Rest;
  return std::make_shared<Adapter>(std::move(*conn), std::move(args));
}

}  // namespace platform::x11
