#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/image.h"
#include "platform/x11/adapter.h"
#include "platform/x11/xlib.h"
#include "support/process.h"

namespace x11test {

// An X server of the test's own on a free display number; `args` are added to its command line.
class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "1920x1080", const std::vector<std::string>& args = {});
  const std::string& Name() const { return name_; }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  std::string name_;
};

// Plays the applications (and, where a test needs it, the window manager) on a display.
// Its windows go away with it.
class Client {
 public:
  explicit Client(const std::string& display);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Display* Dpy() const { return dpy_; }
  Window Root() const { return DefaultRootWindow(dpy_); }
  Atom Intern(const char* name) const { return XInternAtom(dpy_, name, False); }

  // A window painted `rgb` by the server, at `r` in root coordinates. `title` goes into
  // WM_NAME (STRING) when not empty.
  Window Make(core::Rect r, uint32_t rgb, const std::string& title = "", bool map = true);
  // An override-redirect window: no window manager would list it.
  Window Paint(core::Rect r, uint32_t rgb);
  void SetUtf8(Window w, const char* prop, const std::string& value);
  void SetAtoms(Window w, const char* prop, const std::vector<std::string>& atoms);
  void SetLongs(Window w, const char* prop, Atom type, const std::vector<long>& items);
  // Minimizes as a window manager does: unmapped with WM_STATE Iconic (or only the EWMH
  // hidden flag).
  void Iconify(Window w, bool ewmhOnly = false);
  void Restore(Window w);
  // Waits until the server has handled everything sent so far.
  void Sync() { XSync(dpy_, False); }
  // Shrinks the screen as a display setting does: the first output shows a WxH mode and the
  // root follows. Throws on failure. (Xvfb 21.1 refuses to grow a screen again.)
  void ShrinkScreen(int width, int height);
  // Declares (or declares again) the monitor `name` at `r` of the root: any place and size up to
  // the screen's largest, reaching past the root too. `onOutput` gives it the server's first
  // output, which then lists no monitor of its own. Throws when the server has no output.
  void SetMonitor(const std::string& name, bool primary, core::Rect r, bool onOutput = false);

 private:
  Display* dpy_;
};

// Polls `ok` until it holds or `timeout` runs out.
bool Eventually(const std::function<bool()>& ok,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Adapter options for `display`, everything else as in the program.
platform::x11::Options On(const std::string& display);

// Colours as the tests paint them (0xRRGGBB) and read them back (opaque).
core::Color Opaque(uint32_t rgb);
// Colours through a scaler that is not an exact 1:1 or 2:1: libyuv's ARGB filters bring 255
// down to 253, so colour channels may be off by 3; alpha must match.
::testing::AssertionResult Near(core::Color got, core::Color want);

}  // namespace x11test
