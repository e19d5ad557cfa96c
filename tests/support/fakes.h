/*
 * Test doubles for the capturing interfaces. FakeAdapter hands out the FakeSource list the test
 * set, its one shared FakeCursor and in-memory bitmaps, and counts listings, bitmaps and preview
 * starts and stops. A FakeSource paints its color into each preview or capture, or fails all of
 * them with the set error, and counts every attempt. Mutable state sits behind mutexes or atomics,
 * so it can be read and changed from other threads.
 */
#pragma once

// A scripted desktop for tests of the control layer: sources, previews and failures are set by
// the test, and what the code under test asked of them is recorded.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "capturing/memory_bitmap.h"

namespace testsupport {

class FakeSource : public capturing::ScreenSource {
 public:
  // The name defaults to the id followed by " name", and Named replaces it.
  FakeSource(std::string id, std::string type, core::Rect rect, core::Color color = {255, 0, 0, 255})
      : id_(std::move(id)), name_(id_ + " name"), type_(std::move(type)), rect_(rect), color_(color) {}

  // Screen fields.
  FakeSource& Screen(int number, bool main) {
    number_ = number;
    main_ = main;
    return *this;
  }
  FakeSource& Named(std::string n) {
    name_ = std::move(n);
    return *this;
  }
  // Makes every preview and capture fail with `error` (empty: succeed again).
  void FailWith(std::string error, core::ErrorKind kind = core::ErrorKind::Generic) {
    std::lock_guard l(mu_);
    error_ = std::move(error);
    kind_ = kind;
  }
  void SetRect(core::Rect r) {
    std::lock_guard l(mu_);
    rect_ = r;
  }
  core::Rect LastCrop() {
    std::lock_guard l(mu_);
    return lastCrop_;
  }
  // Counts every Preview, Capture and CaptureScreen call, failed ones included.
  int Captures() const { return captures_; }
  int Activations() const { return activations_; }

  void Activate() override { activations_++; }
  core::Status Capture(capturing::Bitmap& dest, const core::Rect& rect) override { return draw(dest, rect); }
  // Only CaptureScreen records its crop, and the crop does not change what is drawn.
  core::Status CaptureScreen(capturing::Bitmap& dest, const core::Rect& rect, const core::Rect& crop) override {
    {
      std::lock_guard l(mu_);
      lastCrop_ = crop;
    }
    return draw(dest, rect);
  }
  std::string ID() override { return id_; }
  bool IsMainScreen() override { return main_; }
  std::string Name() override { return name_; }
  int Number() override { return number_; }
  core::Status Preview(capturing::Bitmap& dest, const core::Rect& rect) override { return draw(dest, rect); }
  core::Rect Rect() override {
    std::lock_guard l(mu_);
    return rect_;
  }
  // Any type string other than "screen" or "window" counts as Tracking.
  capturing::SourceType Type() override {
    return type_ == "screen"   ? capturing::SourceType::Screen
           : type_ == "window" ? capturing::SourceType::Window
                               : capturing::SourceType::Tracking;
  }
  void Update() override {}

 private:
  core::Status draw(capturing::Bitmap& dest, const core::Rect& rect) {
    std::lock_guard l(mu_);
    captures_++;
    // On failure the bitmap is left untouched.
    if (!error_.empty()) return core::Fail(error_, kind_);
    dest.ClearRect(color_, rect);
    return {};
  }

  std::mutex mu_;
  std::string id_, name_, type_;
  core::Rect rect_;
  core::Color color_;
  int number_ = 0;
  bool main_ = false;
  std::string error_;
  core::ErrorKind kind_ = core::ErrorKind::Generic;
  core::Rect lastCrop_;
  std::atomic<int> captures_{0};
  std::atomic<int> activations_{0};
};

class FakeCursor : public capturing::Cursor {
 public:
  void MoveTo(core::Point p) {
    std::lock_guard l(mu_);
    pos_ = p;
  }
  // Gives the cursor a solid square shape of `size` pixels with its hot spot at `hot`.
  void Shape(int size, core::Color c, core::Point hot) {
    std::lock_guard l(mu_);
    // Each call replaces the shape. Before the first call Image returns null and Overlay draws
    // nothing.
    image_ = core::Image(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, size, size));
    core::Fill(image_, image_.Bounds(), c, core::DrawOp::Src);
    hot_ = hot;
    hasImage_ = true;
  }
  void Dispose() override {}
  core::Point HotSpot() override {
    std::lock_guard l(mu_);
    return hot_;
  }
  const core::Image* Image() override {
    std::lock_guard l(mu_);
    return hasImage_ ? &image_ : nullptr;
  }
  void Overlay(capturing::Bitmap& dest, core::Point pos) override {
    std::lock_guard l(mu_);
    // Blends the shape over the bitmap at pos as given, without subtracting the hot spot.
    if (hasImage_) core::Draw(dest.Image(), pos, image_, core::DrawOp::Over);
  }
  core::Point Position() override {
    std::lock_guard l(mu_);
    return pos_;
  }
  void Update() override {}

 private:
  std::mutex mu_;
  core::Point pos_;
  core::Image image_;
  core::Point hot_;
  bool hasImage_ = false;
};

class FakeAdapter : public capturing::Adapter {
 public:
  void SetSources(std::vector<std::shared_ptr<FakeSource>> s) {
    std::lock_guard l(mu_);
    sources_ = std::move(s);
  }
  void FailBitmaps(bool fail) { failBitmaps_ = fail; }
  // Each stop counts as one finished pass. OpenPreviews is starts minus stops, so it goes negative
  // after an unmatched stop.
  int PreviewPasses() const { return stops_; }
  int OpenPreviews() const { return starts_ - stops_; }

  std::unique_ptr<capturing::Bitmap> CreateBitmap(int width, int height) override {
    // Returns null when FailBitmaps is on or either size is not positive. Such calls are not
    // counted.
    if (failBitmaps_ || width <= 0 || height <= 0) return nullptr;
    bitmaps_++;
    auto b = std::make_unique<capturing::MemoryBitmap>(width, height);
    lastBitmap = b.get();
    return b;
  }
  // Every call returns the same cursor, so moves and shapes set by the test show in all of them.
  std::shared_ptr<capturing::Cursor> CreateCursor() override { return cursor; }
  std::vector<capturing::DisplaySourcePtr> GetDisplaySources() override {
    std::lock_guard l(mu_);
    listings++;
    // Copies the list under the lock, so a later SetSources leaves a listing already returned
    // unchanged.
    return {sources_.begin(), sources_.end()};
  }
  std::string GetLink() override { return link; }
  std::vector<capturing::ScreenSourcePtr> GetScreenSources() override {
    std::lock_guard l(mu_);
    std::vector<capturing::ScreenSourcePtr> out;
    // Keeps only sources whose Type is Screen, in the order they were set.
    for (auto& s : sources_)
      if (s->Type() == capturing::SourceType::Screen) out.push_back(s);
    return out;
  }
  // Runs start at once on the calling thread and returns after it.
  void Run(const std::function<void()>& start) override { start(); }
  void StartPreview() override { starts_++; }
  void StopPreview() override { stops_++; }

  std::string link;
  std::shared_ptr<FakeCursor> cursor = std::make_shared<FakeCursor>();
  std::atomic<int> listings{0};  // calls of GetDisplaySources
  std::atomic<int> bitmaps_{0};
  // The bitmap made last; it lives as long as the code that asked for it keeps it.
  std::atomic<capturing::Bitmap*> lastBitmap{nullptr};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
  std::atomic<bool> failBitmaps_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

}  // namespace testsupport
