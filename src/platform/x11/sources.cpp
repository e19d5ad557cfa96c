#include "platform/x11/sources.h"

#include "platform/x11/xlib.h"

#include <algorithm>

#include "platform/x11/bitmap.h"
#include "platform/x11/icon.h"
#include "platform/x11/text.h"

namespace platform::x11 {

namespace {

constexpr std::string_view screenFailure = "Screen is not captured";
constexpr std::string_view windowFailure = "Window is not captured";
constexpr core::Color black{0, 0, 0, 255};
// Enough for a 512 x 512 icon with its smaller sizes.
constexpr long maxIconItems = 1 << 19;
constexpr long maxTitleBytes = 4096;

Bitmap* ours(capturing::Bitmap& b) {
  return dynamic_cast<Bitmap*>(&b);
}

core::Status incompatible() {
  return core::Fail("Incompatible bitmap");
}

// What the server says about a window now. Mu held.
struct WindowState {
  bool exists = false;
  bool iconic = false;
  Window frame = None;
  core::Rect bounds;  // root coordinates, of the frame, borders included
  int depth = 0;
};

bool hasAtom(const std::vector<unsigned long>& list, Atom a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Minimized, as the window manager marks it (ICCCM state or the EWMH hidden flag).
bool iconicState(Connection& c, Window w) {
  auto state = c.Longs(w, c.A.WmState, c.A.WmState, 2);
  if (!state.empty() && state[0] == IconicState) return true;
  return hasAtom(c.Longs(w, c.A.NetWmState, XA_ATOM, 64), c.A.NetWmStateHidden);
}

// The root's child that holds `w`: the window manager's frame, or `w` itself. None when the
// window is gone.
Window frameOf(Connection& c, Window w) {
  for (int depth = 0; depth < 32; depth++) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(c.Dpy, w, &root, &parent, &children, &n)) return None;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
  return None;
}

WindowState readState(Connection& c, Window w) {
  WindowState s;
  s.frame = frameOf(c, w);
  XWindowAttributes attr{};
  if (s.frame == None || !XGetWindowAttributes(c.Dpy, s.frame, &attr)) return s;
  s.exists = true;
  s.bounds = core::Rect::Sized(attr.x, attr.y, attr.width + 2 * attr.border_width,
                               attr.height + 2 * attr.border_width);
  s.depth = attr.depth;
  s.iconic = iconicState(c, w);
  return s;
}

std::string readTitle(Connection& c, Window w) {
  Atom type = None;
  std::string raw = c.Bytes(w, c.A.NetWmName, &type, maxTitleBytes);
  if (type == c.A.Utf8String && !raw.empty()) return CleanTitle(raw);
  raw = c.Bytes(w, XA_WM_NAME, &type, maxTitleBytes);
  // STRING is Latin-1; UTF8_STRING and the ASCII subset of COMPOUND_TEXT read as UTF-8.
  return CleanTitle(raw, type == XA_STRING);
}

// The type that decides: the first in the window's list that we know.
bool unlistedType(Connection& c, Window w) {
  for (unsigned long t : c.Longs(w, c.A.NetWmWindowType, XA_ATOM, 32)) {
    if (hasAtom(c.A.UnlistedTypes, t)) return true;
    if (hasAtom(c.A.ListedTypes, t)) return false;
  }
  return false;
}

// A monitor's desktop bounds: the part of it that the root holds. While outputs change, a
// monitor may reach past the root for a while; only the root's pixels can be captured.
core::Rect monitorBounds(const Connection& conn, const Connection::Monitor& m, const core::Rect& root) {
  return m.Bounds.Intersect(root).Sub(conn.Origin);
}

// A capture that failed on a layout kept from before a change whose notice had not arrived yet
// (the root shrank a moment ago) is made once more on the server's current layout. Mu held.
template <typename Capture>
auto onCurrentLayout(Connection& conn, Capture&& capture) -> decltype(capture()) {
  auto r = capture();
  if (!r && conn.RefreshLayout()) return capture();
  return r;
}

}  // namespace

std::string SourceID(int kind, uint32_t handle) {
  return fmt::format("{:02x}{:08x}", kind, handle);
}

ScreenSource::ScreenSource(std::shared_ptr<Connection> conn, Atom handle, std::string name, int number,
                           bool main, core::Rect bounds)
    : conn_(std::move(conn)),
      handle_(handle),
      name_(std::move(name)),
      number_(number),
      main_(main),
      bounds_(bounds) {}

ScreenSource::~ScreenSource() {
  std::lock_guard lock(conn_->Mu);
  partial_.reset();
}

core::Result<capturing::Changes> ScreenSource::CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                              const capturing::Changes& redraw) {
  return CaptureScreenChanges(dest, rect, Rect(), redraw);
}

core::Result<capturing::Changes> ScreenSource::CaptureScreenChanges(capturing::Bitmap& dest,
                                                                    const core::Rect& rect,
                                                                    const core::Rect& crop,
                                                                    const capturing::Changes& redraw) {
  Bitmap* b = ours(dest);
  if (b == nullptr) return core::Fail(incompatible().error());
  std::lock_guard lock(conn_->Mu);
  conn_->StreamCaptured();
  if (!partial_) partial_ = std::make_unique<PartialGrab>(*conn_);
  return onCurrentLayout(
      *conn_, [&] { return partial_->Capture(crop.Add(conn_->Origin), *b, rect, redraw, screenFailure); });
}

core::Rect ScreenSource::Rect() {
  std::lock_guard lock(mu_);
  return bounds_;
}

void ScreenSource::Update() {
  core::Rect b;
  {
    std::lock_guard lock(conn_->Mu);
    if (!conn_->Monitors) {
      b = conn_->RootExtent().Sub(conn_->Origin);
    } else {
      const auto mons = conn_->MonitorList();
      const core::Rect root = conn_->RootExtent();
      for (const auto& m : mons)
        if (m.Name == handle_) b = monitorBounds(*conn_, m, root);
    }
  }
  std::lock_guard lock(mu_);
  bounds_ = b;  // empty once the monitor is gone
}

core::Status ScreenSource::Capture(capturing::Bitmap& dest, const core::Rect& rect) {
  return CaptureScreen(dest, rect, Rect());
}

core::Status ScreenSource::CaptureScreen(capturing::Bitmap& dest, const core::Rect& rect,
                                         const core::Rect& crop) {
  return grab(dest, rect, crop, true);
}

core::Status ScreenSource::Preview(capturing::Bitmap& dest, const core::Rect& rect) {
  return grab(dest, rect, Rect(), false);
}

core::Status ScreenSource::grab(capturing::Bitmap& dest, const core::Rect& rect, const core::Rect& crop,
                                bool stream) {
  Bitmap* b = ours(dest);
  if (b == nullptr) return incompatible();
  std::lock_guard lock(conn_->Mu);
  if (stream) conn_->StreamCaptured();
  return onCurrentLayout(*conn_, [&] {
    return conn_->GrabScaled(conn_->Root, conn_->RootExtent(), crop.Add(conn_->Origin), *b, rect, true,
                             screenFailure);
  });
}

WindowSource::WindowSource(std::shared_ptr<Connection> conn, Window handle, std::string name)
    : conn_(std::move(conn)), handle_(handle), name_(std::move(name)) {}

WindowSource::~WindowSource() {
  std::lock_guard lock(conn_->Mu);
  partial_.reset();
}

core::Rect WindowSource::Rect() {
  std::lock_guard lock(mu_);
  return bounds_;
}

void WindowSource::Update() {
  bool haveIcon;
  {
    std::lock_guard lock(mu_);
    haveIcon = iconic_ && icon_ != nullptr;
  }
  WindowState s;
  std::shared_ptr<const core::Image> icon;
  {
    std::lock_guard lock(conn_->Mu);
    s = readState(*conn_, handle_);
    // Icons change rarely and can be large: read once per minimizing.
    if (s.iconic && !haveIcon) {
      if (auto img = IconOnBlack(conn_->Longs(handle_, conn_->A.NetWmIcon, XA_CARDINAL, maxIconItems)))
        icon = std::make_shared<const core::Image>(std::move(*img));
    }
  }
  std::lock_guard lock(mu_);
  if (!s.iconic)
    icon_.reset();
  else if (!haveIcon)
    icon_ = icon;
  iconic_ = s.iconic;
  frame_ = s.frame;
  opaque_ = s.depth != 32;
  exists_ = s.exists;
  bounds_ = s.exists ? s.bounds.Sub(conn_->Origin) : core::Rect{};
  if (iconic_ && icon_ != nullptr) bounds_ = icon_->Bounds();
}

core::Status WindowSource::Capture(capturing::Bitmap& dest, const core::Rect& rect) {
  Bitmap* b = ours(dest);
  if (b == nullptr) return incompatible();
  core::Rect bounds;
  {
    std::lock_guard lock(mu_);
    // A closed window ends the share: there is nothing left to publish.
    if (!exists_) return core::Fail("Window is gone", core::ErrorKind::Closed);
    // A minimized window is not on screen: its old place shows other windows.
    if (iconic_) return {};
    bounds = bounds_;
  }
  std::lock_guard lock(conn_->Mu);
  conn_->StreamCaptured();
  return onCurrentLayout(*conn_, [&] {
    return conn_->GrabScaled(conn_->Root, conn_->RootExtent(), bounds.Add(conn_->Origin), *b, rect, true,
                             windowFailure);
  });
}

core::Result<capturing::Changes> WindowSource::CaptureChanges(capturing::Bitmap& dest, const core::Rect& rect,
                                                              const capturing::Changes& redraw) {
  Bitmap* b = ours(dest);
  if (b == nullptr) return core::Fail(incompatible().error());
  core::Rect bounds;
  bool iconic;
  {
    std::lock_guard lock(mu_);
    if (!exists_) return core::Fail("Window is gone", core::ErrorKind::Closed);
    iconic = iconic_;
    bounds = bounds_;
  }
  std::lock_guard lock(conn_->Mu);
  // As Capture: a minimized window writes nothing, and the next capture starts over.
  if (iconic) {
    if (partial_) partial_->Drop();
    return capturing::Changes::Nothing();
  }
  conn_->StreamCaptured();
  if (!partial_) partial_ = std::make_unique<PartialGrab>(*conn_);
  return onCurrentLayout(
      *conn_, [&] { return partial_->Capture(bounds.Add(conn_->Origin), *b, rect, redraw, windowFailure); });
}

core::Status WindowSource::Preview(capturing::Bitmap& dest, const core::Rect& rect) {
  Bitmap* b = ours(dest);
  if (b == nullptr) return incompatible();
  core::Rect bounds;
  Window frame;
  bool opaque, iconic;
  std::shared_ptr<const core::Image> icon;
  {
    std::lock_guard lock(mu_);
    bounds = bounds_;
    frame = frame_;
    opaque = opaque_;
    iconic = iconic_;
    icon = icon_;
  }
  if (iconic) {
    b->ClearRect(black, rect);
    if (icon == nullptr) return {};
    if (!ScaleInto(icon->Pixels(), icon->Stride(), icon->Bounds().Dx(), icon->Bounds().Dy(), b->Image(), rect,
                   true))
      return core::Fail(std::string(windowFailure));
    return {};
  }
  std::lock_guard lock(conn_->Mu);
  if (conn_->RedirectForPreview() && frame != None && !bounds.Empty()) {
    Pixmap pix = XCompositeNameWindowPixmap(conn_->Dpy, frame);
    core::Rect own = core::Rect::Sized(0, 0, bounds.Dx(), bounds.Dy());
    auto st = conn_->GrabScaled(pix, own, own, *b, rect, opaque, windowFailure);
    XFreePixmap(conn_->Dpy, pix);
    if (st) return st;
  }
  // No off-screen copy (no Composite, or the window was not redirected): what the screen shows.
  return onCurrentLayout(*conn_, [&] {
    return conn_->GrabScaled(conn_->Root, conn_->RootExtent(), bounds.Add(conn_->Origin), *b, rect, true,
                             windowFailure);
  });
}

void WindowSource::Activate() {
  std::lock_guard lock(conn_->Mu);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = handle_;
  e.xclient.message_type = conn_->A.NetActiveWindow;
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: window managers honour it without focus-stealing checks
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(conn_->Dpy, conn_->Root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XMapRaised(conn_->Dpy, handle_);
  XFlush(conn_->Dpy);
}

std::vector<std::shared_ptr<ScreenSource>> ListScreens(const std::shared_ptr<Connection>& conn) {
  std::vector<std::shared_ptr<ScreenSource>> out;
  std::lock_guard lock(conn->Mu);
  // A listing asks the server whatever the notices said.
  conn->RefreshLayout();
  if (!conn->Monitors) {
    // No monitor listing (RandR before 1.5): the whole root is the one screen.
    out.push_back(std::make_shared<ScreenSource>(conn, conn->Root, "screen", 1, true,
                                                 conn->RootExtent().Sub(conn->Origin)));
    return out;
  }
  const auto mons = conn->MonitorList();
  const core::Rect root = conn->RootExtent();
  size_t primary = 0;
  for (size_t i = 0; i < mons.size(); i++)
    if (mons[i].Primary) {
      primary = i;
      break;
    }
  for (size_t i = 0; i < mons.size(); i++) {
    char* name = XGetAtomName(conn->Dpy, mons[i].Name);
    core::Rect b = monitorBounds(*conn, mons[i], root);
    out.push_back(std::make_shared<ScreenSource>(conn, mons[i].Name, CleanTitle(name ? name : ""), int(i) + 1,
                                                 i == primary, b));
    if (name != nullptr) XFree(name);
  }
  return out;
}

std::vector<std::shared_ptr<WindowSource>> ListWindows(const std::shared_ptr<Connection>& conn) {
  std::vector<std::shared_ptr<WindowSource>> out;
  {
    std::lock_guard lock(conn->Mu);
    Connection& c = *conn;
    bool managed = false;
    std::vector<unsigned long> candidates = c.Longs(c.Root, c.A.NetClientList, XA_WINDOW, 1 << 16, &managed);
    if (!managed) {
      // No window manager: the root's children, topmost first as in a stacking order listing.
      Window root = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(c.Dpy, c.Root, &root, &parent, &children, &n) && children != nullptr) {
        candidates.assign(children, children + n);
        std::reverse(candidates.begin(), candidates.end());
      }
      if (children != nullptr) XFree(children);
    }
    for (unsigned long w : candidates) {
      std::string name = readTitle(c, w);
      if (name.empty()) continue;
      XWindowAttributes attr{};
      if (!XGetWindowAttributes(c.Dpy, w, &attr)) continue;  // gone meanwhile
      // Menus and tooltips bypass the window manager; it never lists them.
      if (!managed && attr.override_redirect) continue;
      if (attr.map_state != IsViewable && !iconicState(c, w)) continue;
      Window owner = None;
      if (XGetTransientForHint(c.Dpy, w, &owner) && owner != None) continue;
      if (unlistedType(c, w)) continue;
      out.push_back(std::make_shared<WindowSource>(conn, w, std::move(name)));
    }
  }
  for (auto& w : out) w->Update();
  return out;
}

}  // namespace platform::x11
