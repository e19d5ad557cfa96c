#include <memory>
#include <string>
#include <vector>

#include "capturing/memory_bitmap.h"
#include "platform/module.h"

namespace {

// Until the desktop capture adapter lands, the program runs on this one: it knows the link
// and draws into memory, but sees no screens or windows.
class NoDesktopAdapter : public capturing::Adapter {
 public:
  explicit NoDesktopAdapter(std::string link) : link_(std::move(link)) {}

  std::unique_ptr<capturing::Bitmap> CreateBitmap(int width, int height) override {
    if (width <= 0 || height <= 0) return nullptr;
    return std::make_unique<capturing::MemoryBitmap>(width, height);
  }
  std::shared_ptr<capturing::Cursor> CreateCursor() override { return std::make_shared<FixedCursor>(); }
  std::vector<capturing::DisplaySourcePtr> GetDisplaySources() override { return {}; }
  std::string GetLink() override { return link_; }
  std::vector<capturing::ScreenSourcePtr> GetScreenSources() override { return {}; }
  void Run(const std::function<void()>& start) override { start(); }
  void StartPreview() override {}
  void StopPreview() override {}

 private:
  class FixedCursor : public capturing::Cursor {
   public:
    void Dispose() override {}
    core::Point HotSpot() override { return {}; }
    const core::Image* Image() override { return nullptr; }
    void Overlay(capturing::Bitmap&, core::Point) override {}
    core::Point Position() override { return {}; }
    void Update() override {}
  };

  std::string link_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto adapter = std::make_shared<NoDesktopAdapter>(args.size() > 1 ? args[1] : std::string());
  auto module = platform::NewModule(adapter, args);
  module->Run();
  return 0;
}
