#include "support/x11.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace x11test {

Xvfb::Xvfb(const std::string& size) {
  // -displayfd 1: the server picks a free number and writes it to us once it accepts clients.
  proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
      "Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"});
  auto line = proc_->ReadLine(std::chrono::seconds(30));
  if (!line || line->empty()) throw std::runtime_error("Xvfb did not start: " + proc_->Stderr());
  name_ = ":" + *line;
}

Client::Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
}

Client::~Client() {
  XCloseDisplay(dpy_);
}

Window Client::Make(core::Rect r, uint32_t rgb, const std::string& title, bool map) {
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
  a.override_redirect = True;
  XChangeWindowAttributes(dpy_, w, CWOverrideRedirect, &a);
  XMapRaised(dpy_, w);
  Sync();
  return w;
}

void Client::SetUtf8(Window w, const char* prop, const std::string& value) {
  XChangeProperty(dpy_, w, Intern(prop), Intern("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
  Sync();
}

void Client::SetAtoms(Window w, const char* prop, const std::vector<std::string>& atoms) {
  std::vector<long> items;
  for (auto& a : atoms) items.push_back(long(Intern(a.c_str())));
  SetLongs(w, prop, XA_ATOM, items);
}

void Client::SetLongs(Window w, const char* prop, Atom type, const std::vector<long>& items) {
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
  SetLongs(w, "WM_STATE", Intern("WM_STATE"), {NormalState, long(None)});
  SetAtoms(w, "_NET_WM_STATE", {});
  XMapWindow(dpy_, w);
  Sync();
}

bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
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
  auto close = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 3; };
  if (close(got.R, want.R) && close(got.G, want.G) && close(got.B, want.B) && got.A == want.A)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("got {},{},{},{} want {},{},{},{}", got.R, got.G, got.B,
                                                      got.A, want.R, want.G, want.B, want.A);
}

core::Color Opaque(uint32_t rgb) {
  return core::Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}

}  // namespace x11test
