#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capturing/changes.h"
#include "capturing/h264.h"
#include "core/error.h"
#include "core/geometry.h"
#include "core/image.h"

// The capture model: what the control layer, the platforms, the encoder and the publishers
// agree on. No platform code lives here.
namespace capturing {

using core::Color;
using core::Point;
using core::Rect;

// An off-screen image that a platform captures into. Belongs to the task that made it.
class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual void Clear(Color c) = 0;
  virtual void ClearRect(Color c, const Rect& r) = 0;
  virtual void Dispose() = 0;
  // The drawable image over the bitmap's pixels, bounds (0,0)-(width,height).
  virtual core::Image& Image() = 0;
  // Nothing reads the alpha of what is captured into this bitmap (a stream's frame goes to the
  // encoder, which reads colour only): a platform may leave alpha as the screen gives it instead
  // of making every pixel opaque. The colours are the same either way.
  virtual void IgnoreAlpha() {}
};

// Follows the mouse pointer. The program has one, used by the running stream's task.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void Dispose() = 0;
  virtual Point HotSpot() = 0;
  // The current shape, or null when none is known.
  virtual const core::Image* Image() = 0;
  virtual void Overlay(Bitmap& dest, Point pos) = 0;
  // Pointer position in desktop coordinates as of the last Update.
  virtual Point Position() = 0;
  virtual void Update() = 0;
};

// What a source is. Reports name it "screen", "window" or "tracking" (SourceTypeName).
enum class SourceType { Screen, Window, Tracking };

constexpr std::string_view SourceTypeName(SourceType t) {
  switch (t) {
    case SourceType::Screen:
      return "screen";
    case SourceType::Window:
      return "window";
    case SourceType::Tracking:
      return "tracking";
  }
  return "";
}

// A source that can be shared. Its operations may be called from two tasks at once (the
// control task previews it while the stream task captures it).
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  virtual void Activate() = 0;
  // Captures the current content scaled into `rect` of `dest` (fitted by the caller).
  virtual core::Status Capture(Bitmap& dest, const core::Rect& rect) = 0;
  virtual std::string ID() = 0;
  virtual std::string Name() = 0;
  virtual core::Status Preview(Bitmap& dest, const core::Rect& rect) = 0;
  // Bounds in desktop coordinates as of the last Update.
  virtual core::Rect Rect() = 0;
  virtual SourceType Type() = 0;
  virtual void Update() = 0;

  // Like Capture, but may leave alone what has not changed since this source's previous
  // CaptureChanges, which went into the same bitmap at the same rect: `dest` still holds that
  // capture there, except for `redraw`, parts the caller drew over since (everything for a new
  // bitmap), which are written in any case. Returns the parts of `rect` whose content may differ
  // from that previous capture, or everything when the source cannot tell. Only the stream's
  // task calls it.
  virtual core::Result<Changes> CaptureChanges(Bitmap& dest, const core::Rect& rect, const Changes& redraw) {
    (void)redraw;
    if (auto st = Capture(dest, rect); !st) return core::Fail(st.error());
    return Changes::Everything();
  }
};

class ScreenSource : public DisplaySource {
 public:
  // Captures the part `crop` (desktop coordinates) scaled into `rect` of `dest`.
  virtual core::Status CaptureScreen(Bitmap& dest, const core::Rect& rect, const core::Rect& crop) = 0;
  // CaptureChanges for the part `crop`; a crop other than the previous one changes everything.
  virtual core::Result<Changes> CaptureScreenChanges(Bitmap& dest, const core::Rect& rect,
                                                     const core::Rect& crop, const Changes& redraw) {
    (void)redraw;
    if (auto st = CaptureScreen(dest, rect, crop); !st) return core::Fail(st.error());
    return Changes::Everything();
  }
  virtual bool IsMainScreen() = 0;
  virtual int Number() = 0;
};

using DisplaySourcePtr = std::shared_ptr<DisplaySource>;
using ScreenSourcePtr = std::shared_ptr<ScreenSource>;

// CaptureChanges for a source that can only capture whole: `capture` writes all of `rect` in
// `dest`, then `differ` compares it with the previous capture block by block.
core::Result<Changes> CaptureDiffed(BlockDiffer& differ, Bitmap& dest, const core::Rect& rect,
                                    const Changes& redraw, const std::function<core::Status()>& capture);

// The operating system's capture platform.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Null when the bitmap cannot be made.
  virtual std::unique_ptr<Bitmap> CreateBitmap(int width, int height) = 0;
  // A new cursor, already updated once.
  virtual std::shared_ptr<Cursor> CreateCursor() = 0;
  // Screens first, then top-level windows.
  virtual std::vector<DisplaySourcePtr> GetDisplaySources() = 0;
  // The link the program was started with, or empty.
  virtual std::string GetLink() = 0;
  virtual std::vector<ScreenSourcePtr> GetScreenSources() = 0;
  // Runs the start routine under whatever conditions the platform needs; returns when it does.
  virtual void Run(const std::function<void()>& start) = 0;
  virtual void StartPreview() = 0;
  virtual void StopPreview() = 0;
};

// A publisher connection (RTMP or WebRTC).
class Conn {
 public:
  virtual ~Conn() = default;
  // An error means the connection is no longer usable.
  virtual core::Status AddFrame(const H264Header& header, const H264Picture& picture) = 0;
  // Called once for every connection opened, also after a failure.
  virtual core::Status Close() = 0;
  // True once after the receiving side asked for a fresh key picture (it lost pictures, or a
  // viewer joined); the caller then has the encoder make one.
  virtual bool TakeKeyframeRequest() { return false; }
  // The bitrate the connection's own rate control wants now, kbit/s; none where the connection
  // has none (the caller's adaptive bitrate applies).
  virtual std::optional<int> TargetBitrate() { return std::nullopt; }
};

}  // namespace capturing
