/*
 * Enumerates monitors and top-level windows into source objects and finds icons for minimized
 * windows. ListScreens and ListWindows each hand a per-call listing through the enumeration's
 * LPARAM to a callback that appends sources. The callbacks catch exceptions, so an exception never
 * crosses the system enumeration and ends only that enumeration. Each source keeps its bounds, and
 * for windows also the icon, under its own mutex, refreshed by Update. A minimized window's icon
 * is looked up in its class and through bounded WM_GETICON requests, and its bounds shrink to the
 * icon's size.
 */
#include "platform/windows/sources.h"

#include <fmt/format.h>

#include <exception>

#include "core/log.h"
#include "core/failure.h"
#include "platform/windows/text.h"

namespace platform::windows {

namespace {

// GetWindowTextW counts the terminating 0 in its limit: titles keep at most 1022 units.
constexpr int titleLimit = 1023;
// Display device indexes 0 to 9 are tried; a device not found among them is named by its device
// name.
constexpr DWORD displayDevicesSearched = 10;

// Corner to corner: RECT{100, 50, 1380, 770} gives a rect 1280 wide and 720 high.
core::Rect canonical(const RECT& r) {
  return core::Rect::FromCorners(r.left, r.top, r.right, r.bottom);
}

// A failure inside a callback ends that enumeration only; what was collected so far is kept.
BOOL callbackFailed(const char* what) {
  core::LogFailure(what);
  return FALSE;
}

// The description of the display device called `device`, or `device` itself.
std::string deviceDescription(const std::string& device) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof dd;
  for (DWORD i = 0; i < displayDevicesSearched; i++) {
    if (EnumDisplayDevicesW(nullptr, i, &dd, 0) && Utf8(dd.DeviceName, std::size(dd.DeviceName)) == device)
      return Utf8(dd.DeviceString, std::size(dd.DeviceString));
  }
  return device;
}

struct ScreenListing {
  std::vector<std::shared_ptr<ScreenSource>> out;
};

BOOL CALLBACK screenCallback(HMONITOR monitor, HDC, LPRECT rect, LPARAM param) {
  auto* l = reinterpret_cast<ScreenListing*>(param);
  try {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    std::string name = deviceDescription(Utf8(info.szDevice, std::size(info.szDevice)));
    // The number is the count listed so far plus one, so the first monitor enumerated is 1.
    l->out.push_back(std::make_shared<ScreenSource>(monitor, std::move(name), int(l->out.size()) + 1,
                                                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
                                                    canonical(*rect)));
    return TRUE;
  } catch (const std::exception& e) {
    return callbackFailed(e.what());
  }
}

struct WindowListing {
  std::vector<std::shared_ptr<WindowSource>> out;
  std::shared_ptr<CapBitmap> cap;
  // Kept in the listing and reused for every window; it has room for titleLimit units.
  wchar_t title[1024];
};

BOOL CALLBACK windowCallback(HWND w, LPARAM param) {
  auto* l = reinterpret_cast<WindowListing*>(param);
  try {
    // Each return of TRUE skips this window and keeps the enumeration going; only a caught
    // exception stops it.
    if (GetWindowTextW(w, l->title, titleLimit) == 0) return TRUE;
    if (!IsWindowVisible(w)) return TRUE;
    // GetWindowTextW ends the title with a 0 unit, so the conversion stops there and never reads
    // leftovers of a longer, earlier title in the buffer.
    std::string name = Utf8(l->title, std::size(l->title));
    // GA_ROOTOWNER gives the window itself only when it has no owner.
    if (GetAncestor(w, GA_ROOTOWNER) != w) return TRUE;  // owned: a dialog or a palette
    if ((GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) return TRUE;
    auto s = std::make_shared<WindowSource>(w, std::move(name), l->cap);
    // Updated before being listed, so its bounds and icon are already known.
    s->Update();
    l->out.push_back(std::move(s));
    return TRUE;
  } catch (const std::exception& e) {
    return callbackFailed(e.what());
  }
}

// Asks the window for an icon. Another program's window may not answer: the wait is bounded,
// and a window that did not answer once is asked nothing more in this round (`answers`).
HICON iconMessage(HWND w, WPARAM which, bool& answers) {
  if (!answers) return nullptr;
  DWORD_PTR result = 0;
  // A zero return means a timeout or failure. The flag then keeps the remaining requests for this
  // window from waiting again. An answer of 0 (no icon) leaves the flag set.
  if (SendMessageTimeoutW(w, WM_GETICON, which, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                          UINT(IconMessageTimeout.count()), &result) == 0) {
    answers = false;
    return nullptr;
  }
  return reinterpret_cast<HICON>(result);
}

HICON classIcon(HWND w, int index) {
  return reinterpret_cast<HICON>(GetClassLongPtrW(w, index));
}

}  // namespace

std::string SourceID(int kind, const void* handle) {
  // Example: kind 1 and handle 0x10001 give "0100010001".
  return fmt::format("{:02x}{:08x}", kind, Handle32(handle));
}

bool IconSize(HICON icon, core::Point* size, core::Point* hot) {
  ICONINFO info{};
  // GetIconInfo makes copies of the mask and colour bitmaps that the caller must delete, hence the
  // deletions below.
  if (!GetIconInfo(icon, &info)) return false;
  BITMAP mask{};
  GetObjectW(info.hbmMask, sizeof mask, &mask);
  // A monochrome icon keeps its AND and XOR masks one above the other in one bitmap.
  int height = info.hbmColor != nullptr ? mask.bmHeight : mask.bmHeight / 2;
  if (size != nullptr) *size = core::Point{mask.bmWidth, height};
  if (hot != nullptr) *hot = core::Point{int(info.xHotspot), int(info.yHotspot)};
  DeleteObject(info.hbmMask);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  return true;
}

ScreenSource::ScreenSource(HMONITOR handle, std::string name, int number, bool main, core::Rect bounds)
    : handle_(handle), name_(std::move(name)), number_(number), main_(main), bounds_(bounds) {}

core::Rect ScreenSource::Rect() {
  std::lock_guard lock(mu_);
  return bounds_;
}

void ScreenSource::Update() {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(handle_, &info);
  std::lock_guard lock(mu_);
  // rcMonitor is the whole monitor area. For a monitor that is gone the call fails, the zeroed
  // info stays, and the bounds become empty.
  bounds_ = canonical(info.rcMonitor);
}

WindowSource::WindowSource(HWND handle, std::string name, std::shared_ptr<CapBitmap> cap,
                           std::chrono::milliseconds answerWait)
    : handle_(handle), name_(std::move(name)), cap_(std::move(cap)), answerWait_(answerWait) {}

core::Rect WindowSource::Rect() {
  std::lock_guard lock(mu_);
  return bounds_;
}

HICON WindowSource::Icon() {
  std::lock_guard lock(mu_);
  return icon_;
}

void WindowSource::Update() {
  RECT r{};
  GetWindowRect(handle_, &r);
  core::Rect bounds = canonical(r);
  HICON icon = nullptr;
  // The first icon found wins: class big icon, then the big, small and small2 icons by message,
  // then the class small icon.
  if (IsIconic(handle_)) {
    bool answers = true;
    icon = classIcon(handle_, GCLP_HICON);
    if (icon == nullptr) icon = iconMessage(handle_, ICON_BIG, answers);
    if (icon == nullptr) icon = iconMessage(handle_, ICON_SMALL, answers);
    if (icon == nullptr) icon = iconMessage(handle_, ICON_SMALL2, answers);
    if (icon == nullptr) icon = classIcon(handle_, GCLP_HICONSM);
    core::Point size;
    // Example: a 32 x 32 icon gives bounds from 0,0 of 32 x 32. When the size cannot be read, the
    // window rectangle stays although the icon is kept.
    if (icon != nullptr && IconSize(icon, &size, nullptr)) bounds = core::Rect::Sized(0, 0, size.X, size.Y);
  }
  // Bounds and icon are stored under one lock, so Capture and Preview always read a matching pair.
  std::lock_guard lock(mu_);
  bounds_ = bounds;
  icon_ = icon;
}

void WindowSource::Activate() {
  SwitchToThisWindow(handle_, TRUE);
}

std::vector<std::shared_ptr<ScreenSource>> ListScreens() {
  ScreenListing l;
  EnumDisplayMonitors(nullptr, nullptr, screenCallback, reinterpret_cast<LPARAM>(&l));
  return std::move(l.out);
}

std::vector<std::shared_ptr<WindowSource>> ListWindows(const std::shared_ptr<CapBitmap>& cap) {
  // Each listing has its own state, handed to its callback: listings never mix.
  auto l = std::make_unique<WindowListing>();
  l->cap = cap;
  // A callback returning FALSE ends the enumeration early; the windows collected until then are
  // still returned.
  EnumWindows(windowCallback, reinterpret_cast<LPARAM>(l.get()));
  return std::move(l->out);
}

}  // namespace platform::windows
