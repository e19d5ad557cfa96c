#pragma once

#include "platform/windows/win32.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "platform/windows/bitmap.h"

namespace platform::windows {

// 1 for a screen, 2 for a window, then the handle's 32 bits big-endian: 10 lower-case hex digits.
std::string SourceID(int kind, const void* handle);

// How long one icon request may wait for a window's answer during a listing.
inline constexpr std::chrono::milliseconds IconMessageTimeout{200};
// How long a thumbnail waits for a window to show that it still handles its messages before it
// has the window paint itself.
inline constexpr std::chrono::milliseconds PaintAnswerTimeout{200};

// A monitor, known by its monitor handle.
class ScreenSource : public capturing::ScreenSource {
 public:
  ScreenSource(HMONITOR handle, std::string name, int number, bool main, core::Rect bounds);

  void Activate() override {}
  core::Status Capture(capturing::Bitmap& dest, const core::Rect& rect) override;
  // Copies `crop` of the desktop, wherever it lies: the screen's own bounds are not used.
  core::Status CaptureScreen(capturing::Bitmap& dest, const core::Rect& rect,
                             const core::Rect& crop) override;
  // GDI tells nothing of what changed: whole captures, compared with the previous one.
  core::Result<capturing::Changes> CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                  const capturing::Changes& redraw) override {
    return capturing::CaptureDiffed(differ_, dest, rect, redraw, [&] { return Capture(dest, rect); });
  }
  core::Result<capturing::Changes> CaptureScreenChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                        const core::Rect& crop,
                                                        const capturing::Changes& redraw) override {
    return capturing::CaptureDiffed(differ_, dest, rect, redraw,
                                    [&] { return CaptureScreen(dest, rect, crop); });
  }
  std::string ID() override { return SourceID(1, handle_); }
  bool IsMainScreen() override { return main_; }
  std::string Name() override { return name_; }
  int Number() override { return number_; }
  core::Status Preview(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Rect Rect() override;
  capturing::SourceType Type() override { return capturing::SourceType::Screen; }
  // Bounds from the monitor's information now; empty once the monitor is gone.
  void Update() override;

  HMONITOR Handle() const { return handle_; }

 private:
  const HMONITOR handle_;
  const std::string name_;
  const int number_;
  const bool main_;
  std::mutex mu_;
  core::Rect bounds_;  // guarded by mu_
  // The stream's task only.
  capturing::BlockDiffer differ_;
};

// A shareable top-level window. While minimized it stands for its icon: bounds are the icon's
// size at the origin and thumbnails show the icon on black.
class WindowSource : public capturing::DisplaySource {
 public:
  // `answerWait` bounds the wait of a thumbnail for a window that may have stopped answering.
  WindowSource(HWND handle, std::string name, std::shared_ptr<CapBitmap> cap,
               std::chrono::milliseconds answerWait = PaintAnswerTimeout);

  // Switches to the window as Alt+Tab does.
  void Activate() override;
  // The screen's pixels at the window's bounds, with whatever covers it; nothing at all while
  // the window is minimized.
  core::Status Capture(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Result<capturing::Changes> CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                  const capturing::Changes& redraw) override {
    return capturing::CaptureDiffed(differ_, dest, rect, redraw, [&] { return Capture(dest, rect); });
  }
  std::string ID() override { return SourceID(2, handle_); }
  std::string Name() override { return name_; }
  // The window's own painting (PrintWindow), so that a covered window shows itself; what the
  // screen shows at its place when the window does not answer within `answerWait`.
  core::Status Preview(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Rect Rect() override;
  capturing::SourceType Type() override { return capturing::SourceType::Window; }
  void Update() override;

  HWND Handle() const { return handle_; }
  HICON Icon();

 private:
  const HWND handle_;
  const std::string name_;
  const std::shared_ptr<CapBitmap> cap_;
  const std::chrono::milliseconds answerWait_;
  std::mutex mu_;
  core::Rect bounds_;     // guarded by mu_
  HICON icon_ = nullptr;  // guarded by mu_; non-null only while minimized
  // The stream's task only.
  capturing::BlockDiffer differ_;
};

// Monitors in the system's enumeration order, numbered from 1, named after their display
// device's description where one matches.
std::vector<std::shared_ptr<ScreenSource>> ListScreens();
// Shareable top-level windows in the system's (z-) order, already updated: titled, visible,
// not owned, not tool windows.
std::vector<std::shared_ptr<WindowSource>> ListWindows(const std::shared_ptr<CapBitmap>& cap);

// The size of an icon or cursor as drawn at its own size, and its hot spot; false when the
// handle is not an icon.
bool IconSize(HICON icon, core::Point* size, core::Point* hot);

}  // namespace platform::windows
