/*
 * Wraps one Xlib display. It records X errors instead of letting Xlib end the process, and keeps
 * the layout from RandR and the root's notices, refetching it only after a notice. It toggles
 * Composite redirection between previews and streams, and grabs drawables through MIT-SHM, or
 * plain XGetImage, into bitmaps, scaling with libyuv's box filter. Open sets all state under Mu;
 * every later member call expects Mu held by the caller. A direct grab reuses a bitmap's own
 * segment; other grabs land in a grow-only scratch segment first.
 */
#include "platform/x11/connection.h"

#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include "platform/x11/xlib.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/log.h"
#include "platform/x11/bitmap.h"

namespace platform::x11 {

namespace {

// Xlib's default error handler ends the process, and windows of other programs vanish at any
// moment. Errors are recorded instead: the serial of the last failed request per display.
std::mutex errorsMu;
// One entry per open display; only the highest failed serial is kept, so a check compares against
// a watermark.
std::unordered_map<Display*, unsigned long> lastFailed;

// Installed process-wide; the return value is ignored by Xlib, and the request that failed is only
// remembered.
int recordError(Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(errorsMu);
  unsigned long& s = lastFailed[dpy];
  if (e->serial > s) s = e->serial;
  return 0;
}

void forgetErrors(Display* dpy) {
  std::lock_guard lock(errorsMu);
  // A later XOpenDisplay may return the same pointer, which must not inherit old failures.
  lastFailed.erase(dpy);
}

// Whether a request sent at or after `serial` failed; syncs first.
bool failedSince(Display* dpy, unsigned long serial) {
  // Errors arrive asynchronously; the sync makes the server answer every request sent so far, so
  // any failure at or after `serial` is recorded before the map is read.
  XSync(dpy, False);
  std::lock_guard lock(errorsMu);
  auto it = lastFailed.find(dpy);
  return it != lastFailed.end() && it->second >= serial;
}

// A header for 32-bit pixels at `data` inside the segment `info`, packed rows.
XImage shmHeader(Display* dpy, int depth, XShmSegmentInfo& info, char* data, int w, int h) {
  XImage img{};
  img.width = w;
  img.height = h;
  img.format = ZPixmap;
  img.data = data;
  img.byte_order = ImageByteOrder(dpy);
  img.bitmap_unit = 32;
  img.bitmap_bit_order = BitmapBitOrder(dpy);
  img.bitmap_pad = 32;
  img.depth = depth;
  img.bytes_per_line = w * 4;
  img.bits_per_pixel = 32;
  // XShmGetImage finds the segment through obdata, so `info` must outlive every use of the header.
  img.obdata = reinterpret_cast<char*>(&info);
  XInitImage(&img);
  return img;
}

// The part of `rect` that shows `part` when all of `whole` is scaled into it.
core::Rect mapInto(const core::Rect& part, const core::Rect& whole, const core::Rect& rect) {
  // 64-bit products keep large coordinates from overflowing; e.g. whole x 0..100 into rect x 0..50
  // maps part x 20..60 to 10..30.
  auto mapX = [&](int x) { return rect.Min.X + int(int64_t(x - whole.Min.X) * rect.Dx() / whole.Dx()); };
  auto mapY = [&](int y) { return rect.Min.Y + int(int64_t(y - whole.Min.Y) * rect.Dy() / whole.Dy()); };
  return core::Rect{{mapX(part.Min.X), mapY(part.Min.Y)}, {mapX(part.Max.X), mapY(part.Max.Y)}};
}

// Runs over every pixel of every frame: whole 32-bit words, which the compiler vectorises.
void setOpaque(core::Image& img, const core::Rect& r) {
  const int w = r.Dx();
  for (int y = r.Min.Y; y < r.Max.Y; y++) {
    uint8_t* p = img.PixAt(r.Min.X, y);
    // On little-endian hosts alpha is the top byte of the loaded word, so one OR sets it;
    // otherwise each fourth byte is written.
    if constexpr (std::endian::native == std::endian::little) {
      for (int x = 0; x < w; x++) {
        uint32_t v;
        std::memcpy(&v, p + 4 * x, 4);
        v |= 0xFF000000u;  // BGRA: alpha is the high byte
        std::memcpy(p + 4 * x, &v, 4);
      }
    } else {
      for (int x = 0; x < w; x++) p[x * 4 + 3] = 255;
    }
  }
}

Atom intern(Display* dpy, const char* name) {
  return XInternAtom(dpy, name, False);
}

}  // namespace

bool AttachShm(Connection& conn, XShmSegmentInfo& info, size_t bytes) {
  info = XShmSegmentInfo{};
  // Private, owner-only segment; a failure leaves `info` zeroed and returns false.
  info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info.shmid < 0) return false;
  void* addr = shmat(info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    info = XShmSegmentInfo{};
    return false;
  }
  info.shmaddr = static_cast<char*>(addr);
  info.readOnly = False;
  // The serial taken before the attach lets failedSince tell whether this attach, not an earlier
  // request, failed (a remote server rejects it asynchronously).
  unsigned long serial = NextRequest(conn.Dpy);
  bool ok = XShmAttach(conn.Dpy, &info) != 0 && !failedSince(conn.Dpy, serial);
  // Marked for removal at once: the segment goes away with the last detach, even if we crash.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!ok) {
    // On failure the segment is detached locally; its removal mark already frees it.
    shmdt(info.shmaddr);
    info = XShmSegmentInfo{};
  }
  return ok;
}

void DetachShm(Connection& conn, XShmSegmentInfo& info) {
  if (info.shmaddr == nullptr) return;
  XShmDetach(conn.Dpy, &info);
  XSync(conn.Dpy, False);
  shmdt(info.shmaddr);
  info = XShmSegmentInfo{};
}

core::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& name, bool useShm,
                                                           bool useComposite,
                                                           std::chrono::milliseconds captureRest) {
  // The handler is global to Xlib, so it is set once for all connections.
  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, [] { XSetErrorHandler(recordError); });

  std::string display = name;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return core::Fail("DISPLAY is not set");
    display = env;
  }
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return core::Fail(fmt::format("Cannot open display \"{}\"", display));
  // Clears any failure left under a reused Display pointer.
  forgetErrors(dpy);
  std::shared_ptr<Connection> c(new Connection(dpy, display));
  // The connection is not shared yet, but MonitorList and AttachShm expect Mu held.
  std::lock_guard lock(c->Mu);

  int screen = DefaultScreen(dpy);
  c->Root = RootWindow(dpy, screen);
  c->RootVisual = DefaultVisual(dpy, screen);
  c->RootDepth = DefaultDepth(dpy, screen);

  Atoms& a = c->A;
  a.NetClientList = intern(dpy, "_NET_CLIENT_LIST");
  a.NetWmName = intern(dpy, "_NET_WM_NAME");
  a.Utf8String = intern(dpy, "UTF8_STRING");
  a.WmState = intern(dpy, "WM_STATE");
  a.NetWmState = intern(dpy, "_NET_WM_STATE");
  a.NetWmStateHidden = intern(dpy, "_NET_WM_STATE_HIDDEN");
  a.NetWmWindowType = intern(dpy, "_NET_WM_WINDOW_TYPE");
  a.NetWmIcon = intern(dpy, "_NET_WM_ICON");
  a.NetActiveWindow = intern(dpy, "_NET_ACTIVE_WINDOW");
  for (const char* t : {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"})
    a.ListedTypes.push_back(intern(dpy, t));
  for (const char* t :
       {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DESKTOP",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"})
    a.UnlistedTypes.push_back(intern(dpy, t));

  int major = 0, minor = 0, ev = 0, err = 0;
  // Notices of layout changes are asked for before the layout is first read: none is missed.
  XSelectInput(dpy, c->Root, StructureNotifyMask);
  if (XRRQueryExtension(dpy, &ev, &err) && XRRQueryVersion(dpy, &major, &minor)) {
    // Monitor listing needs RandR 1.5 or later; older versions leave Monitors false and the list
    // empty.
    c->Monitors = major > 1 || (major == 1 && minor >= 5);
    c->RandrEvent = ev;
    XRRSelectInput(dpy, c->Root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  // The primary monitor wins, else the first: monitors at (0,0) and (1920,0) with the second
  // primary give Origin (1920,0); with none primary, (0,0). No monitors leaves Origin at its
  // default.
  const auto mons = c->MonitorList();
  for (size_t i = 0; i < mons.size(); i++) {
    if (mons[i].Primary || i == 0) c->Origin = mons[i].Bounds.Min;
    if (mons[i].Primary) break;
  }

  if (XDamageQueryExtension(dpy, &ev, &err)) {
    // Asks for DAMAGE 1.1; the query must come before the extension is used.
    major = 1, minor = 1;
    c->Damage = XDamageQueryVersion(dpy, &major, &minor) != 0;
    c->DamageEvent = ev;
  }

  Bool pixmaps = False;
  if (useShm && XShmQueryVersion(dpy, &major, &minor, &pixmaps)) {
    // The extension may be present on a remote display where attaching cannot work: try.
    XShmSegmentInfo probe{};
    // A 4096-byte test segment: success on attach, not the extension's presence, turns Shm on.
    c->Shm = AttachShm(*c, probe, 4096);
    DetachShm(*c, probe);
  }

  if (useComposite && XCompositeQueryExtension(dpy, &ev, &err)) {
    major = 0, minor = 2;
    if (XCompositeQueryVersion(dpy, &major, &minor) && (major > 0 || minor >= 2)) {
      // Automatic redirection keeps each top-level window's own pixels off screen while the
      // server still shows it as usual; it ends with the connection.
      c->Composite = true;
      c->captureRest_ = captureRest;
      // Windows start redirected, so previews of covered windows work from the outset.
      c->redirect(true);
    }
  }
  // Flushes the selections and redirection and surfaces their errors before the connection is
  // returned.
  XSync(dpy, False);
  return c;
}

Connection::~Connection() {
  {
    std::lock_guard lock(Mu);
    // The scratch detach talks to the server, so the display is still open here.
    freeScratch();
  }
  forgetErrors(Dpy);
  XCloseDisplay(Dpy);
}

void Connection::redirect(bool on) {
  // Nothing is sent when the state already matches or Composite is off.
  if (!Composite || redirected_ == on) return;
  if (on)
    XCompositeRedirectSubwindows(Dpy, Root, CompositeRedirectAutomatic);
  else
    XCompositeUnredirectSubwindows(Dpy, Root, CompositeRedirectAutomatic);
  redirected_ = on;
}

void Connection::StreamCaptured() {
  // Each stream capture pushes back the moment a preview may redirect again.
  lastCapture_ = std::chrono::steady_clock::now();
  redirect(false);
}

bool Connection::RedirectForPreview() {
  // With a 2 s rest and the last capture 1.5 s ago, windows stay unredirected and false is
  // returned; at 2 s or later they are redirected and true is returned.
  if (!redirected_ && std::chrono::steady_clock::now() - lastCapture_ >= captureRest_) redirect(true);
  return redirected_;
}

void Connection::takeLayoutNotices() {
  // Matches the root's ConfigureNotify and RandR screen or CRTC/output notices; RandrEvent stays
  // -1 without RandR, so RandR codes are then never matched. Other events stay queued.
  auto isNotice = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* c = reinterpret_cast<const Connection*>(arg);
    if (e->type == ConfigureNotify) return e->xconfigure.window == c->Root;
    return c->RandrEvent >= 0 &&
           (e->type == c->RandrEvent + RRScreenChangeNotify || e->type == c->RandrEvent + RRNotify);
  };
  XEvent e;
  while (XCheckIfEvent(Dpy, &e, isNotice, reinterpret_cast<XPointer>(this))) {
    // XRRUpdateConfiguration brings Xlib's own screen size up to date.
    if (e.type == RandrEvent + RRScreenChangeNotify) XRRUpdateConfiguration(&e);
    layoutStale_ = true;
  }
}

void Connection::fetchLayout() {
  // Cleared first, so a notice taken during the fetch is not lost.
  layoutStale_ = false;
  Window root;
  int x, y;
  unsigned w = 0, h = 0, bw, depth;
  // A failed geometry query leaves an empty extent.
  rootExtent_ = XGetGeometry(Dpy, Root, &root, &x, &y, &w, &h, &bw, &depth)
                    ? core::Rect::Sized(0, 0, int(w), int(h))
                    : core::Rect{};
  monitors_.clear();
  if (!Monitors) return;
  int n = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* mons = XRRGetMonitors(Dpy, Root, True, &n);
  for (int i = 0; i < n; i++)
    monitors_.push_back(Monitor{mons[i].name,
                                core::Rect::Sized(mons[i].x, mons[i].y, mons[i].width, mons[i].height),
                                mons[i].primary != 0});
  if (mons != nullptr) XRRFreeMonitors(mons);
}

void Connection::freshenLayout() {
  takeLayoutNotices();
  if (layoutStale_) fetchLayout();
}

core::Rect Connection::RootExtent() {
  freshenLayout();
  return rootExtent_;
}

std::vector<Connection::Monitor> Connection::MonitorList() {
  freshenLayout();
  return monitors_;
}

bool Connection::RefreshLayout() {
  takeLayoutNotices();
  // The kept layout is copied before the fetch overwrites it.
  core::Rect extent = rootExtent_;
  std::vector<Monitor> monitors = monitors_;
  fetchLayout();
  auto same = [](const Monitor& a, const Monitor& b) {
    return a.Name == b.Name && a.Bounds == b.Bounds && a.Primary == b.Primary;
  };
  // Monitor order counts: the same monitors listed in another order report a change.
  return !(extent == rootExtent_) ||
         !std::equal(monitors.begin(), monitors.end(), monitors_.begin(), monitors_.end(), same);
}

bool Connection::growScratch(size_t bytes) {
  // The area only grows; a larger request replaces it, and if attaching fails, no scratch is left
  // (size 0).
  if (bytes <= scratchSize_) return true;
  freeScratch();
  if (!AttachShm(*this, scratch_, bytes)) return false;
  scratchSize_ = bytes;
  return true;
}

void Connection::freeScratch() {
  DetachShm(*this, scratch_);
  scratchSize_ = 0;
}

core::Status Connection::GrabScaled(Drawable d, const core::Rect& extent, const core::Rect& src, Bitmap& dest,
                                    const core::Rect& rect, bool opaque, std::string_view failure) {
  core::Image& img = dest.Image();
  // An empty source or target, or a disposed bitmap, cannot be drawn into.
  if (src.Empty() || rect.Empty() || img.Pixels() == nullptr) return core::Fail(std::string(failure));
  opaque = opaque && dest.WantsOpaque();
  core::Rect vis = src.Intersect(extent);
  // `sub` is the part of `rect` that shows the readable part of `src`.
  core::Rect sub = vis.Empty() ? core::Rect{} : mapInto(vis, src, rect);
  // Any part of `src` beyond the drawable turns the whole target black first; the readable part is
  // drawn over it.
  if (!(vis == src)) core::Fill(img, rect, core::Color{0, 0, 0, 255}, core::DrawOp::Src);
  if (sub.Empty()) return {};
  core::Rect clip = sub.Intersect(img.Bounds());
  if (clip.Empty()) return {};
  // Only 24/32-bit BGRX with LSB-first byte order is accepted; other visuals fail.
  if (RootVisual->red_mask != 0xFF0000 || RootVisual->green_mask != 0xFF00 || RootVisual->blue_mask != 0xFF ||
      ImageByteOrder(Dpy) != LSBFirst)
    return core::Fail(std::string(failure));  // only the 32-bit BGRX layout of every common server

  int w = vis.Dx(), h = vis.Dy();
  // Unscaled and as wide as the bitmap: the server writes straight into the bitmap's rows.
  if (const XShmSegmentInfo* own = dest.Shm(*this); own != nullptr && sub == clip && sub.Dx() == w &&
                                                    sub.Dy() == h && sub.Min.X == 0 && w == dest.Width()) {
    // A copy, because shmHeader takes the segment mutably.
    XShmSegmentInfo info = *own;
    // The data pointer is the bitmap's row sub.Min.Y, inside its own segment.
    XImage hdr = shmHeader(Dpy, RootDepth, info, reinterpret_cast<char*>(img.PixAt(0, sub.Min.Y)), w, h);
    if (!XShmGetImage(Dpy, d, &hdr, vis.Min.X, vis.Min.Y, AllPlanes)) return core::Fail(std::string(failure));
    if (opaque) setOpaque(img, clip);
    return {};
  }

  const uint8_t* pix = nullptr;
  int stride = 0;
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> plain(nullptr, destroy);
  // Grabs go to the scratch segment when it can grow to w*h*4 bytes; otherwise XGetImage copies
  // through the socket.
  if (Shm && growScratch(size_t(w) * size_t(h) * 4)) {
    XImage hdr = shmHeader(Dpy, RootDepth, scratch_, scratch_.shmaddr, w, h);
    if (!XShmGetImage(Dpy, d, &hdr, vis.Min.X, vis.Min.Y, AllPlanes)) return core::Fail(std::string(failure));
    pix = reinterpret_cast<const uint8_t*>(scratch_.shmaddr);
    stride = w * 4;
  } else {
    plain.reset(XGetImage(Dpy, d, vis.Min.X, vis.Min.Y, unsigned(w), unsigned(h), AllPlanes, ZPixmap));
    // Only 32-bit pixels match what the scaler reads.
    if (!plain || plain->bits_per_pixel != 32) return core::Fail(std::string(failure));
    pix = reinterpret_cast<const uint8_t*>(plain->data);
    stride = plain->bytes_per_line;
  }
  if (!ScaleInto(pix, stride, w, h, img, sub, opaque)) return core::Fail(std::string(failure));
  return {};
}

core::Status ScaleInto(const uint8_t* pix, int stride, int w, int h, core::Image& img, const core::Rect& sub,
                       bool opaque) {
  return ScalePart(pix, stride, w, h, img, sub, sub, opaque);
}

core::Status ScalePart(const uint8_t* pix, int stride, int w, int h, core::Image& img, const core::Rect& sub,
                       const core::Rect& part, bool opaque) {
  // Only the part inside both `sub` and the image is written; nothing to do when empty.
  core::Rect clip = part.Intersect(sub).Intersect(img.Bounds());
  if (clip.Empty()) return {};
  // The same geometry as the whole scale, clipped: libyuv starts the clip at the very source
  // positions that the whole scale reaches there.
  intptr_t origin = reinterpret_cast<intptr_t>(img.Pixels()) +
                    intptr_t(sub.Min.Y - img.Bounds().Min.Y) * img.Stride() +
                    intptr_t(sub.Min.X - img.Bounds().Min.X) * 4;
  // The destination is `sub`'s full size and the clip offset is relative to it, so each clipped
  // pixel equals the one a full scale would give.
  int rc = libyuv::ARGBScaleClip(pix, stride, w, h, reinterpret_cast<uint8_t*>(origin), img.Stride(),
                                 sub.Dx(), sub.Dy(), clip.Min.X - sub.Min.X, clip.Min.Y - sub.Min.Y,
                                 clip.Dx(), clip.Dy(), libyuv::kFilterBox);
  if (rc != 0) return core::Fail("scaling failed");
  if (opaque) setOpaque(img, clip);
  return {};
}

XImage ShmImage(Connection& conn, XShmSegmentInfo& info, char* data, int w, int h) {
  return shmHeader(conn.Dpy, conn.RootDepth, info, data, w, h);
}

std::vector<unsigned long> Connection::Longs(Window w, Atom prop, Atom type, long maxItems, bool* present) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // `present` is false on any failure.
  if (present != nullptr) *present = false;
  if (XGetWindowProperty(Dpy, w, prop, 0, maxItems, False, type, &actual, &format, &n, &after, &data) !=
      Success)
    return out;
  // True only for a 32-bit property that exists, whatever its item count.
  if (present != nullptr) *present = actual != None && format == 32;
  if (data != nullptr && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    // Xlib returns format-32 items as longs, 8 bytes each on 64-bit hosts.
    out.assign(items, items + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string Connection::Bytes(Window w, Atom prop, Atom* type, long maxBytes) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Length is asked in 32-bit units, rounded up: maxBytes 10 asks for 3 units, so up to 12 bytes
  // may come back.
  if (XGetWindowProperty(Dpy, w, prop, 0, (maxBytes + 3) / 4, False, AnyPropertyType, &actual, &format, &n,
                         &after, &data) != Success)
    return out;
  // Properties of other formats give an empty string.
  if (data != nullptr && format == 8) out.assign(reinterpret_cast<char*>(data), n);
  if (data != nullptr) XFree(data);
  // The type is reported even when the format was not 8.
  if (type != nullptr) *type = actual;
  return out;
}

}  // namespace platform::x11
