// Pixels of screens and windows: every copy and every scaling is one GDI StretchBlt in HALFTONE
// mode straight into the destination's DIB section.
#include <string_view>

#include "platform/windows/sources.h"

namespace platform::windows {

namespace {

constexpr std::string_view screenFailure = "Screen is not captured";
constexpr std::string_view windowFailure = "Window is not captured";
constexpr core::Color black{0, 0, 0, 255};

core::Status incompatible() {
  return core::Fail("Incompatible bitmap");
}

BOOL stretch(Bitmap& dest, const core::Rect& rect, HDC from, const core::Rect& src) {
  BOOL ok = StretchBlt(dest.GetDC(), rect.Min.X, rect.Min.Y, rect.Dx(), rect.Dy(), from, src.Min.X, src.Min.Y,
                       src.Dx(), src.Dy(), SRCCOPY);
  // The image is read as memory right after: nothing may stay in GDI's batch.
  GdiFlush();
  return ok;
}

// `src` of the whole desktop (desktop coordinates) into `rect` of `dest`.
core::Status fromDesktop(Bitmap& dest, const core::Rect& rect, const core::Rect& src,
                         std::string_view failure) {
  HDC screen = ::GetDC(nullptr);
  BOOL ok = stretch(dest, rect, screen, src);
  ReleaseDC(nullptr, screen);
  if (!ok) return core::Fail(std::string(failure));
  return {};
}

// Whether the window's thread leaves a message unhandled for `wait` (at once for a window the
// system already holds hung). A window that is gone holds nothing up: not silent.
bool silent(HWND w, std::chrono::milliseconds wait) {
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, UINT(wait.count()), &result) != 0)
    return false;
  return IsWindow(w) != 0;
}

}  // namespace

core::Status ScreenSource::Preview(capturing::Bitmap& dest, const core::Rect& rect) {
  return Capture(dest, rect);
}

core::Status ScreenSource::Capture(capturing::Bitmap& dest, const core::Rect& rect) {
  Bitmap* d = Ours(dest);
  if (d == nullptr) return incompatible();
  return fromDesktop(*d, rect, Rect(), screenFailure);
}

core::Status ScreenSource::CaptureScreen(capturing::Bitmap& dest, const core::Rect& rect,
                                         const core::Rect& crop) {
  Bitmap* d = Ours(dest);
  if (d == nullptr) return incompatible();
  return fromDesktop(*d, rect, crop, screenFailure);
}

core::Status WindowSource::Capture(capturing::Bitmap& dest, const core::Rect& rect) {
  Bitmap* d = Ours(dest);
  if (d == nullptr) return incompatible();
  core::Rect bounds;
  {
    std::lock_guard lock(mu_);
    // Minimized: its old place on screen shows other windows; the picture stays as it was.
    if (icon_ != nullptr) return {};
    bounds = bounds_;
  }
  // A closed window ends the share: there is nothing left to publish.
  if (!IsWindow(handle_)) return core::Fail("Window is gone", core::ErrorKind::Closed);
  return fromDesktop(*d, rect, bounds, windowFailure);
}

core::Status WindowSource::Preview(capturing::Bitmap& dest, const core::Rect& rect) {
  Bitmap* d = Ours(dest);
  if (d == nullptr) return incompatible();
  core::Rect bounds;
  HICON icon;
  {
    std::lock_guard lock(mu_);
    bounds = bounds_;
    icon = icon_;
  }
  // PrintWindow waits for the window to paint, for as long as it takes: one that does not handle
  // its messages would stall the thumbnails, so it shows what the screen shows at its place
  // instead. The system calls a window hung only after seconds of silence; asking it is bounded.
  if (icon == nullptr && silent(handle_, answerWait_)) return fromDesktop(*d, rect, bounds, windowFailure);

  core::Rect own = core::Rect::Sized(0, 0, bounds.Dx(), bounds.Dy());
  std::lock_guard lock(cap_->Mutex());
  Bitmap* s = cap_->Get(own.Dx(), own.Dy());
  if (s == nullptr) return core::Fail(std::string(windowFailure));
  if (icon != nullptr) {
    s->Clear(black);
    // At the icon's own size, which its bounds give; DrawIcon would use the system's icon size.
    DrawIconEx(s->GetDC(), 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL);
  } else {
    // Black where the window does not paint: never the pixels of an earlier thumbnail.
    s->ClearRect(black, own);
    PrintWindow(handle_, s->GetDC(), 0);
  }
  if (!stretch(*d, rect, s->GetDC(), own)) return core::Fail(std::string(windowFailure));
  return {};
}

}  // namespace platform::windows
