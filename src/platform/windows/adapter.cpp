#include "platform/windows/adapter.h"

#include <algorithm>
#include <mutex>

#include "capturing/screens.h"
#include "core/log.h"
#include "platform/windows/bitmap.h"
#include "platform/windows/cursor.h"
#include "platform/windows/dpi.h"
#include "platform/windows/sources.h"

namespace platform::windows {

namespace {

class Adapter : public capturing::Adapter {
 public:
  explicit Adapter(std::vector<std::string> args)
      : args_(std::move(args)), cap_(std::make_shared<CapBitmap>()) {}

  std::unique_ptr<capturing::Bitmap> CreateBitmap(int width, int height) override {
    return Bitmap::New(width, height);
  }

  std::shared_ptr<capturing::Cursor> CreateCursor() override { return std::make_shared<Cursor>(); }

  // The screens, then the windows of now. A screen listed before (the same monitor, number and
  // primary flag) keeps its object, brought up to date: a running share of it follows a new
  // size, and only new or rearranged screens are logged. A display change that gives the
  // monitor a new handle lists it as a new screen rather than dropping it for good.
  std::vector<capturing::DisplaySourcePtr> GetDisplaySources() override {
    auto now = ListScreens();
    std::vector<capturing::DisplaySourcePtr> out;
    {
      std::lock_guard lock(mu_);
      capturing::KeepListedScreens(screens_, now, [](auto& s) {
        core::Logf("Screen: {} -> {}", Handle32(s.Handle()), s.Name());
      });
      screens_ = now;
      out.assign(screens_.begin(), screens_.end());
    }
    for (auto& w : ListWindows(cap_)) {
      core::Logf("Window: {} -> {}", Handle32(w->Handle()), w->Name());
      out.push_back(std::move(w));
    }
    return out;
  }

  std::string GetLink() override { return args_.size() > 1 ? args_[1] : std::string(); }

  std::vector<capturing::ScreenSourcePtr> GetScreenSources() override {
    auto screens = ListScreens();
    return {screens.begin(), screens.end()};
  }

  void Run(const std::function<void()>& start) override { start(); }
  // Thumbnails need no preparation on Windows.
  void StartPreview() override {}
  void StopPreview() override {}

 private:
  const std::vector<std::string> args_;
  const std::shared_ptr<CapBitmap> cap_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ScreenSource>> screens_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<capturing::Adapter> NewAdapter(std::vector<std::string> args) {
  auto adapter = std::make_shared<Adapter>(std::move(args));
  static std::once_flag once;
  std::call_once(once, [] { (void)SetDpiAwareness(); });
  return adapter;
}

}  // namespace platform::windows
