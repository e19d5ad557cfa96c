#pragma once

#include "platform/x11/xlib.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/geometry.h"
#include "core/image.h"
#include "platform/x11/adapter.h"

namespace platform::x11 {

class Bitmap;

struct Atoms {
  Atom NetClientList = None;
  Atom NetWmName = None;
  Atom Utf8String = None;
  Atom WmState = None;
  Atom NetWmState = None;
  Atom NetWmStateHidden = None;
  Atom NetWmWindowType = None;
  Atom NetWmIcon = None;
  Atom NetActiveWindow = None;
  // Window types that are shared as windows, and those that never are; a window's type is
  // the first of its list that is either.
  std::vector<Atom> ListedTypes;
  std::vector<Atom> UnlistedTypes;
};

// One connection to the X server and what the adapter learnt about the display. Two tasks use
// it (the control task's previews and listings, the stream task's captures): every Xlib call
// on `Dpy` is made with `Mu` held.
class Connection {
 public:
  // `captureRest`: see StreamCaptured.
  static core::Result<std::shared_ptr<Connection>> Open(
      const std::string& name, bool useShm, bool useComposite,
      std::chrono::milliseconds captureRest = std::chrono::seconds(2));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* const Dpy;
  const std::string Name;
  Window Root = None;
  Visual* RootVisual = nullptr;
  int RootDepth = 0;
  bool Shm = false;
  bool Composite = false;
  bool Monitors = false;  // RandR 1.5 monitor listing
  int RandrEvent = -1;    // RandR's first event code, when the server has it
  bool Damage = false;    // the DAMAGE extension, which tells what was drawn
  int DamageEvent = 0;    // its first event code
  DamageRest Rest;        // set before the connection is shared
  // Root coordinates of the desktop origin: the primary monitor's top-left corner, as found
  // when the connection opened, so that desktop coordinates match the other platform's.
  core::Point Origin;
  Atoms A;
  std::mutex Mu;

  // Top-level windows are kept redirected (Composite) so that a preview of a covered window
  // shows the window's own pixels. But while they are redirected the server composites every
  // drawing of every window onto the screen, work that a stream's capture of the screen pays
  // for at every frame. So a stream's capture stops the redirection, and a preview starts it
  // again once no stream captured for `captureRest`. Mu held.
  void StreamCaptured();
  // Whether windows are redirected now, redirecting them again where a stream has rested.
  bool RedirectForPreview();

  // A monitor of the RandR 1.5 listing, in root coordinates.
  struct Monitor {
    Atom Name = None;
    core::Rect Bounds;
    bool Primary = false;
  };
  // The root window's extent in root coordinates and the monitor list (empty without RandR 1.5),
  // as the server last said. Each is asked for once and again only after a notice that the
  // screen's layout changed (the root's ConfigureNotify, which the server also sends when a
  // monitor is set or deleted, or a RandR screen or CRTC change): a stream's pictures cost no
  // round trip for them. Mu held.
  core::Rect RootExtent();
  std::vector<Monitor> MonitorList();
  // Asks the server now, notices or not, and says whether the extent or the list differ from
  // those kept: for a capture that failed on a layout whose notice was still on its way. Mu held.
  bool RefreshLayout();

  // Reads part `src` of drawable `d`, whose own area is `extent` (both in d's coordinates), and
  // scales it with a box filter into `rect` of `dest`. Parts of `src` outside `extent` come out
  // black; the image's bounds clip `rect`. `opaque` sets alpha to 255 (24-bit drawables leave
  // it undefined) unless `dest` ignores alpha. Fails with `failure` when nothing could be read.
  // Mu held.
  core::Status GrabScaled(Drawable d, const core::Rect& extent, const core::Rect& src, Bitmap& dest,
                          const core::Rect& rect, bool opaque, std::string_view failure);

  // Property helpers. Mu held. Format-32 items come back as longs, as Xlib hands them over.
  std::vector<unsigned long> Longs(Window w, Atom prop, Atom type, long maxItems, bool* present = nullptr);
  // Bytes of a format-8 property and its type; empty when absent.
  std::string Bytes(Window w, Atom prop, Atom* type, long maxBytes);

 private:
  Connection(Display* dpy, std::string name) : Dpy(dpy), Name(std::move(name)) {}
  bool growScratch(size_t bytes);
  void freeScratch();
  void redirect(bool on);
  void takeLayoutNotices();
  void fetchLayout();
  void freshenLayout();  // the notices taken, the layout fetched again if one came

  // Composite redirection, guarded by Mu.
  bool redirected_ = false;
  std::chrono::milliseconds captureRest_{0};
  std::chrono::steady_clock::time_point lastCapture_{};

  // The layout as last fetched, and whether a notice since says it changed. Guarded by Mu.
  bool layoutStale_ = true;
  core::Rect rootExtent_;
  std::vector<Monitor> monitors_;

  // Shared-memory area that grabs land in before scaling; grows, never shrinks.
  XShmSegmentInfo scratch_{};
  size_t scratchSize_ = 0;
};

// Scales w x h pixels (BGRA, `stride` bytes a row) with a box filter so that they fill `sub` of
// `img`; only the part of `sub` inside the image is written. `opaque` sets alpha to 255 there:
// the scaler's rounding may leave an opaque source at 253.
core::Status ScaleInto(const uint8_t* pix, int stride, int w, int h, core::Image& img, const core::Rect& sub,
                       bool opaque);

// As ScaleInto, but writes only the part `part` of `sub` (and of the image), with exactly the
// pixels that scaling the whole gives there.
core::Status ScalePart(const uint8_t* pix, int stride, int w, int h, core::Image& img, const core::Rect& sub,
                       const core::Rect& part, bool opaque);

// A header for w x h 32-bit pixels in packed rows at `data`, inside the segment `info`, for
// XShmGetImage.
XImage ShmImage(Connection& conn, XShmSegmentInfo& info, char* data, int w, int h);

// Shared memory attached to the server on `conn`, or nothing (remote display, no MIT-SHM).
bool AttachShm(Connection& conn, XShmSegmentInfo& info, size_t bytes);
void DetachShm(Connection& conn, XShmSegmentInfo& info);

}  // namespace platform::x11
