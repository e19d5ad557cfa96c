/*
 * Helpers for X11 tests. Xvfb starts a private X server and learns its display number from the
 * server itself. Client opens a connection and plays applications or a window manager: it creates
 * windows, sets properties and changes the RandR screen and monitor layout. Most changes end with
 * Sync, so the server has applied them before the test looks at the program under test.
 * Eventually, On, Near and Opaque cover polling, adapter options and colour checks.
 */
#include "support/x11.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace x11test {

Xvfb::Xvfb(const std::string& size, const std::vector<std::string>& args) {
  // -displayfd 1: the server picks a free number and writes it to us once it accepts clients.
  std::vector<std::string> argv{"Xvfb",       "-displayfd", "1",   "-screen", "0",
                                size + "x24", "-nolisten",  "tcp", "-noreset"};
  // -noreset keeps the server from resetting when its last client disconnects, so state set up by
  // earlier clients stays.
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<testsupport::Process>(argv);
  // Fd 1 is the Process pipe, so the display number written for -displayfd arrives here as one
  // line.
  auto line = proc_->ReadLine(std::chrono::seconds(30));
  if (!line || line->empty()) throw std::runtime_error("Xvfb did not start: " + proc_->Stderr());
  name_ = ":" + *line;
}

Client::Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  // XOpenDisplay gives null when it cannot connect.
  if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
}

Client::~Client() {
  XCloseDisplay(dpy_);
}

Window Client::Make(core::Rect r, uint32_t rgb, const std::string& title, bool map) {
  // The border is 0 wide and rgb is the background, so the server paints the window itself and
  // nothing draws into it.
  Window w =
      XCreateSimpleWindow(dpy_, Root(), r.Min.X, r.Min.Y, unsigned(r.Dx()), unsigned(r.Dy()), 0, 0, rgb);
  if (!title.empty()) XStoreName(dpy_, w, title.c_str());
  if (map) XMapWindow(dpy_, w);
  Sync();
  return w;
}

Window Client::Paint(core::Rect r, uint32_t rgb) {
  Window w = Make(r, rgb, "", false);
  XSetWindowAttributes a{};
  // override_redirect must be set before mapping: a window manager then never gets the map
  // request. XMapRaised puts the window above the others so it covers them.
  a.override_redirect = True;
  XChangeWindowAttributes(dpy_, w, CWOverrideRedirect, &a);
  XMapRaised(dpy_, w);
  Sync();
  return w;
}

void Client::SetUtf8(Window w, const char* prop, const std::string& value) {
  // Format 8 takes a byte count, so the value is stored without a terminating NUL.
  XChangeProperty(dpy_, w, Intern(prop), Intern("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
  Sync();
}

void Client::SetAtoms(Window w, const char* prop, const std::vector<std::string>& atoms) {
  std::vector<long> items;
  // XInternAtom with False creates atoms that do not exist yet. An empty list writes a zero-length
  // property and does not delete it, which Restore relies on.
  for (auto& a : atoms) items.push_back(long(Intern(a.c_str())));
  SetLongs(w, prop, XA_ATOM, items);
}

void Client::SetLongs(Window w, const char* prop, Atom type, const std::vector<long>& items) {
  // Xlib passes format-32 data as an array of long, which is why the items are long even where
  // long is 64 bits.
  XChangeProperty(dpy_, w, Intern(prop), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), int(items.size()));
  Sync();
}

void Client::Iconify(Window w, bool ewmhOnly) {
  XUnmapWindow(dpy_, w);
  if (ewmhOnly)
    SetAtoms(w, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  else
    SetLongs(w, "WM_STATE", Intern("WM_STATE"), {IconicState, long(None)});
}

void Client::Restore(Window w) {
  // Restore undoes both forms of Iconify: WM_STATE goes back to Normal and _NET_WM_STATE is
  // emptied before mapping.
  SetLongs(w, "WM_STATE", Intern("WM_STATE"), {NormalState, long(None)});
  SetAtoms(w, "_NET_WM_STATE", {});
  XMapWindow(dpy_, w);
  Sync();
}

void Client::ShrinkScreen(int width, int height) {
  XRRScreenResources* res = XRRGetScreenResources(dpy_, Root());
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) throw std::runtime_error("no RandR output");
  RROutput output = res->outputs[0];
  RRCrtc crtc = res->crtcs[0];
  // A mode of that size the server knows, or a new one. A new mode lives as long as an output
  // holds it: it is made, added and set on this one connection.
  RRMode mode = None;
  // If several modes have that size, the last one listed is used.
  for (int i = 0; i < res->nmode; i++)
    if (res->modes[i].width == unsigned(width) && res->modes[i].height == unsigned(height))
      mode = res->modes[i].id;
  std::string name = fmt::format("{}x{}", width, height);
  if (mode == None) {
    XRRModeInfo info{};
    info.width = unsigned(width);
    info.height = unsigned(height);
    // The name's buffer must live until XRRCreateMode has sent it, which the local string ensures.
    info.name = name.data();
    info.nameLength = unsigned(name.size());
    mode = XRRCreateMode(dpy_, Root(), &info);
    XRRAddOutputMode(dpy_, output, mode);
  }
  // 254/960 is 25.4 mm per inch over 96 pixels, so a width of 1280 gives 338 mm after integer
  // truncation.
  int mmw = width * 254 / 960, mmh = height * 254 / 960;  // 96 dpi
  // The output first, then the root: a screen smaller than its output is refused.
  int st = XRRSetCrtcConfig(dpy_, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
  // The resources are freed before any throw, so a failure leaves nothing allocated.
  XRRFreeScreenResources(res);
  if (st != RRSetConfigSuccess) throw std::runtime_error(fmt::format("cannot set mode {}: {}", name, st));
  XRRSetScreenSize(dpy_, Root(), width, height, mmw, mmh);
  Sync();
}

void Client::SetMonitor(const std::string& name, bool primary, core::Rect r, bool onOutput) {
  RROutput output = None;
  if (onOutput) {
    XRRScreenResources* res = XRRGetScreenResources(dpy_, Root());
    if (res == nullptr || res->noutput < 1) throw std::runtime_error("no RandR output");
    output = res->outputs[0];
    XRRFreeScreenResources(res);
  }
  Atom atom = Intern(name.c_str());
  // The server refuses a name it lists already: the old monitor goes first, under a grab, so
  // that no other client sees the screen without it.
  XGrabServer(dpy_);
  int n = 0;
  // False lists every monitor, not only active ones, so an inactive monitor of that name is also
  // removed.
  XRRMonitorInfo* mons = XRRGetMonitors(dpy_, Root(), False, &n);
  for (int i = 0; i < n; i++)
    if (mons[i].name == atom) XRRDeleteMonitor(dpy_, Root(), atom);
  if (mons != nullptr) XRRFreeMonitors(mons);
  // Room for one output is made only when the monitor is tied to the server's first output.
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, onOutput ? 1 : 0);
  m->name = atom;
  m->primary = primary;
  m->x = r.Min.X;
  m->y = r.Min.Y;
  m->width = r.Dx();
  m->height = r.Dy();
  // The physical size uses the same 96 dpi conversion as ShrinkScreen.
  m->mwidth = r.Dx() * 254 / 960;  // 96 dpi
  m->mheight = r.Dy() * 254 / 960;
  if (onOutput) m->outputs[0] = output;
  XRRSetMonitor(dpy_, Root(), m);
  XFree(m);
  XUngrabServer(dpy_);
  Sync();
}

bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so a zero timeout still checks once.
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

platform::x11::Options On(const std::string& display) {
  platform::x11::Options o;
  o.Display = display;
  return o;
}

::testing::AssertionResult Near(core::Color got, core::Color want) {
  // Each colour channel may differ by up to 3: got 253 against want 255 passes, 251 fails. Alpha
  // must match exactly.
  auto close = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 3; };
  if (close(got.R, want.R) && close(got.G, want.G) && close(got.B, want.B) && got.A == want.A)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("got {},{},{},{} want {},{},{},{}", got.R, got.G, got.B,
                                                      got.A, want.R, want.G, want.B, want.A);
}

core::Color Opaque(uint32_t rgb) {
  // The shifts and truncation to uint8_t split 0xRRGGBB into its channels: 0x336699 gives 0x33,
  // 0x66 and 0x99.
  return core::Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}

}  // namespace x11test
