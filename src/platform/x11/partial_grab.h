#pragma once

#include "platform/x11/xlib.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "capturing/changes.h"
#include "core/error.h"
#include "core/geometry.h"
#include "platform/x11/connection.h"

namespace platform::x11 {

class Bitmap;

// Captures of one source that rewrite only what changed. The DAMAGE extension reports what was
// drawn on the root since the previous capture (the root, not the window: a window's capture
// shows whatever covers it); a full-size copy of the captured area, in shared memory, takes in
// only the rows that holds (or the whole area when most rows changed), the parts that really
// differ are found by comparison, and only the frame tiles they reach are scaled again. Where that
// cannot work (no DAMAGE or MIT-SHM, an area reaching past the root, another pixel layout) each
// capture is the whole GrabScaled. While nearly everything changes at every capture (a video, a
// scrolled page) the damage saves nothing and costs the server a region update at each drawing:
// after `conn.Rest.Busy` such captures in a row it is no longer tracked, and the next
// `conn.Rest.Captures` captures are whole; then it is tracked again, and one more such capture
// rests it again. Every call with the connection's Mu held.
class PartialGrab {
 public:
  explicit PartialGrab(Connection& conn) : conn_(conn) {}
  ~PartialGrab();
  PartialGrab(const PartialGrab&) = delete;
  PartialGrab& operator=(const PartialGrab&) = delete;

  // Captures `src` (root coordinates) scaled into `rect` of `dest`, as GrabScaled with `opaque`
  // does, given that `dest` holds the previous capture of this object except for `redraw`.
  // Returns what changed in `rect`.
  core::Result<capturing::Changes> Capture(const core::Rect& src, Bitmap& dest, const core::Rect& rect,
                                           const capturing::Changes& redraw, std::string_view failure);
  // Forgets the kept copy (and stops tracking damage): the next capture is whole.
  void Drop();

  // The tiles of the frame that are scaled again; also what the conversion works on.
  static constexpr int kTile = 16;

 private:
  // Makes `seg` (of `size` bytes) hold at least `bytes`, attaching a new segment if needed.
  bool grow(XShmSegmentInfo& seg, size_t& size, size_t bytes);
  // The damage since the previous call, in root coordinates.
  std::vector<core::Rect> takeDamage();
  // Stops tracking damage.
  void untrack();

  Connection& conn_;
  Damage damage_ = None;
  XserverRegion region_ = None;
  XShmSegmentInfo copy_{};
  size_t copySize_ = 0;
  XShmSegmentInfo band_{};  // the changed rows of one capture, compared with the copy
  size_t bandSize_ = 0;
  bool valid_ = false;  // the copy and the destination hold the capture of src_ into rect_
  core::Rect src_, rect_;
  int busy_ = 0;     // captures in a row that scaled most of the picture again
  int resting_ = 0;  // whole captures left before damage is tracked again
};

// The part of a scaled picture that pixels [a, b) of a source `sw` wide can reach when scaled to
// `dw`: libyuv's filters read at most two source pixels beyond a destination pixel's own span.
std::pair<int, int> ReachOf(int a, int b, int sw, int dw);

// The smallest rectangle of `r` holding every 4-byte pixel where two pictures of the same layout
// (`stride` bytes a row, both starting at row 0 and column 0) differ; empty when none does.
core::Rect DifferingPart(const uint8_t* a, const uint8_t* b, size_t stride, const core::Rect& r);

}  // namespace platform::x11
