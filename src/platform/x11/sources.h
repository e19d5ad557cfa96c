#pragma once

#include "platform/x11/xlib.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capturing/capturing.h"
#include "platform/x11/connection.h"
#include "platform/x11/partial_grab.h"

namespace platform::x11 {

// "01" for a screen or "02" for a window, then the 32-bit handle: 10 lower-case hex digits.
std::string SourceID(int kind, uint32_t handle);

// A monitor. Its handle is the monitor's name atom, which stays while the monitor exists.
class ScreenSource : public capturing::ScreenSource {
 public:
  ScreenSource(std::shared_ptr<Connection> conn, Atom handle, std::string name, int number, bool main,
               core::Rect bounds);
  ~ScreenSource() override;

  void Activate() override {}
  core::Status Capture(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Status CaptureScreen(capturing::Bitmap& dest, const core::Rect& rect,
                             const core::Rect& crop) override;
  core::Result<capturing::Changes> CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                  const capturing::Changes& redraw) override;
  core::Result<capturing::Changes> CaptureScreenChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                        const core::Rect& crop,
                                                        const capturing::Changes& redraw) override;
  std::string ID() override { return SourceID(1, uint32_t(handle_)); }
  bool IsMainScreen() override { return main_; }
  std::string Name() override { return name_; }
  int Number() override { return number_; }
  // As Capture, but not a stream's capture (see Connection::StreamCaptured).
  core::Status Preview(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Rect Rect() override;
  capturing::SourceType Type() override { return capturing::SourceType::Screen; }
  void Update() override;

  Atom Handle() const { return handle_; }

 private:
  core::Status grab(capturing::Bitmap& dest, const core::Rect& rect, const core::Rect& crop, bool stream);

  const std::shared_ptr<Connection> conn_;
  const Atom handle_;
  const std::string name_;
  const int number_;
  const bool main_;
  std::mutex mu_;
  core::Rect bounds_;                     // guarded by mu_
  std::unique_ptr<PartialGrab> partial_;  // guarded by conn_->Mu; made by the first stream capture
};

// A top-level window, known by its client window id.
class WindowSource : public capturing::DisplaySource {
 public:
  WindowSource(std::shared_ptr<Connection> conn, Window handle, std::string name);
  ~WindowSource() override;

  // Switches to the window the way a pager does, and maps and raises it for desktops without
  // a window manager.
  void Activate() override;
  // The screen's pixels at the window's bounds, with whatever covers it; nothing at all while
  // the window is minimized.
  core::Status Capture(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Result<capturing::Changes> CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                  const capturing::Changes& redraw) override;
  std::string ID() override { return SourceID(2, uint32_t(handle_)); }
  std::string Name() override { return name_; }
  // The window's own pixels (Composite), so that a covered window shows itself; a minimized
  // one shows its icon on black.
  core::Status Preview(capturing::Bitmap& dest, const core::Rect& rect) override;
  core::Rect Rect() override;
  capturing::SourceType Type() override { return capturing::SourceType::Window; }
  void Update() override;

  Window Handle() const { return handle_; }

 private:
  const std::shared_ptr<Connection> conn_;
  const Window handle_;
  const std::string name_;
  std::mutex mu_;
  // Guarded by mu_. bounds_ is in desktop coordinates, the frame included; while minimized
  // with an icon it is the icon's size at the origin.
  core::Rect bounds_;
  Window frame_ = None;
  bool opaque_ = true;
  bool iconic_ = false;
  bool exists_ = true;  // false once the window was closed
  std::shared_ptr<const core::Image> icon_;
  std::unique_ptr<PartialGrab> partial_;  // guarded by conn_->Mu; made by the first stream capture
};

// Monitors in the server's order (the primary first), numbered from 1.
std::vector<std::shared_ptr<ScreenSource>> ListScreens(const std::shared_ptr<Connection>& conn);
// Shareable top-level windows, already updated.
std::vector<std::shared_ptr<WindowSource>> ListWindows(const std::shared_ptr<Connection>& conn);

}  // namespace platform::x11
