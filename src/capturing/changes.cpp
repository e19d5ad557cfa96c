/*
 * Finds which parts of a picture changed between captures. BlockDiffer keeps a packed copy of the
 * last captured area and compares each new capture against it block by block. It marks the changed
 * blocks on a TileGrid laid over the image bounds, and the grid merges them into a few rectangles.
 * CaptureDiffed puts a capture callback in front of the differ and resets it when a full redraw is
 * requested or the capture fails, so the next Diff reports everything.
 */
#include "capturing/changes.h"

#include "capturing/capturing.h"

#include <algorithm>
#include <cstring>

namespace capturing {

namespace {

// Rounds up for non-negative a and positive b, e.g. ceilDiv(33, 16) = 3.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

// A tile below 1 becomes 1, so the divisions never fail. Empty bounds leave a 0 by 0 grid with no
// marks.
TileGrid::TileGrid(const core::Rect& bounds, int tile) : bounds_(bounds), tile_(std::max(tile, 1)) {
  if (!bounds_.Empty()) {
    cols_ = ceilDiv(bounds_.Dx(), tile_);
    rows_ = ceilDiv(bounds_.Dy(), tile_);
  }
  marks_.assign(size_t(cols_) * size_t(rows_), 0);
}

void TileGrid::Mark(const core::Rect& r) {
  core::Rect c = r.Intersect(bounds_);
  if (c.Empty()) return;
  // Start columns round down and end columns round up, so partly touched tiles count. With tile 16
  // and bounds from 0, x 10..40 gives columns 0..3, i.e. tiles 0, 1 and 2.
  int c0 = (c.Min.X - bounds_.Min.X) / tile_, c1 = ceilDiv(c.Max.X - bounds_.Min.X, tile_);
  int r0 = (c.Min.Y - bounds_.Min.Y) / tile_, r1 = ceilDiv(c.Max.Y - bounds_.Min.Y, tile_);
  for (int row = r0; row < r1; row++) std::fill_n(marks_.begin() + row * cols_ + c0, c1 - c0, uint8_t(1));
}

void TileGrid::Clear() {
  std::fill(marks_.begin(), marks_.end(), uint8_t(0));
}

bool TileGrid::Any() const {
  return std::find(marks_.begin(), marks_.end(), uint8_t(1)) != marks_.end();
}

std::vector<core::Rect> TileGrid::Rects() const {
  std::vector<core::Rect> out;
  // Runs of the row above, by their index in `out`, to be extended downwards.
  std::vector<size_t> above, here;
  // Merges marks into rectangles in one pass: each row is split into maximal runs, and a run
  // extends a rectangle from the row above only when both have the same x span and touch
  // vertically.
  for (int row = 0; row < rows_; row++) {
    here.clear();
    const uint8_t* m = marks_.data() + size_t(row) * size_t(cols_);
    for (int col = 0; col < cols_;) {
      if (m[col] == 0) {
        col++;
        continue;
      }
      int end = col;
      while (end < cols_ && m[end] != 0) end++;
      // The last column or row may overhang the bounds, so the run is clipped back to them.
      core::Rect run = core::Rect::FromCorners(bounds_.Min.X + col * tile_, bounds_.Min.Y + row * tile_,
                                               bounds_.Min.X + end * tile_, bounds_.Min.Y + (row + 1) * tile_)
                           .Intersect(bounds_);
      bool joined = false;
      for (size_t i : above) {
        core::Rect& a = out[i];
        if (a.Min.X == run.Min.X && a.Max.X == run.Max.X && a.Max.Y == run.Min.Y) {
          a.Max.Y = run.Max.Y;
          here.push_back(i);
          joined = true;
          break;
        }
      }
      if (!joined) {
        // `here` records the run's rectangle index so the next row can extend it.
        here.push_back(out.size());
        out.push_back(run);
      }
      col = end;
    }
    std::swap(above, here);
  }
  return out;
}

BlockDiffer::BlockDiffer(int block) : block_(std::max(block, 1)) {}

void BlockDiffer::Reset() {
  area_ = core::Rect{};
  prev_.clear();
}

Changes BlockDiffer::Diff(const core::Image& img, const core::Rect& area) {
  core::Rect a = area.Intersect(img.Bounds());
  const size_t rowBytes = size_t(a.Dx()) * 4;
  if (a.Empty() || img.Pixels() == nullptr) {
    Reset();
    return a.Empty() ? Changes::Nothing() : Changes::Everything();
  }
  // A changed area, image bounds or pixel format, or no kept copy, makes the copy useless. The
  // copy is rebuilt and everything is reported.
  if (!(a == area_) || !(img.Bounds() == bounds_) || img.Format() != format_ || prev_.empty()) {
    area_ = a;
    bounds_ = img.Bounds();
    format_ = img.Format();
    // Four bytes per pixel are assumed, with rows packed at rowBytes and no padding.
    prev_.resize(rowBytes * size_t(a.Dy()));
    for (int y = a.Min.Y; y < a.Max.Y; y++)
      std::memcpy(prev_.data() + size_t(y - a.Min.Y) * rowBytes, img.PixAt(a.Min.X, y), rowBytes);
    Changes all = Changes::Everything();
    return all;
  }

  // The grid uses the same origin and tile size as the blocks, so each changed block marks exactly
  // one tile.
  TileGrid grid(img.Bounds(), block_);
  const int ox = img.Bounds().Min.X, oy = img.Bounds().Min.Y;
  // Blocks laid from the image's corner, each clipped to the area.
  for (int by = oy + (a.Min.Y - oy) / block_ * block_; by < a.Max.Y; by += block_) {
    int y0 = std::max(by, a.Min.Y), y1 = std::min(by + block_, a.Max.Y);
    for (int bx = ox + (a.Min.X - ox) / block_ * block_; bx < a.Max.X; bx += block_) {
      int x0 = std::max(bx, a.Min.X), x1 = std::min(bx + block_, a.Max.X);
      const size_t bytes = size_t(x1 - x0) * 4;
      bool same = true;
      for (int y = y0; y < y1 && same; y++)
        same =
            std::memcmp(img.PixAt(x0, y),
                        prev_.data() + size_t(y - a.Min.Y) * rowBytes + size_t(x0 - a.Min.X) * 4, bytes) == 0;
      if (same) continue;
      // Only a differing block is copied into prev_, so the next Diff compares against the latest
      // pixels.
      for (int y = y0; y < y1; y++)
        std::memcpy(prev_.data() + size_t(y - a.Min.Y) * rowBytes + size_t(x0 - a.Min.X) * 4,
                    img.PixAt(x0, y), bytes);
      grid.Mark(core::Rect::FromCorners(x0, y0, x1, y1));
    }
  }
  Changes out = Changes::Nothing();
  for (const auto& r : grid.Rects()) out.Add(r.Intersect(a));
  return out;
}

core::Result<Changes> CaptureDiffed(BlockDiffer& differ, Bitmap& dest, const core::Rect& rect,
                                    const Changes& redraw, const std::function<core::Status()>& capture) {
  // Resetting empties prev_, so the following Diff takes the full path and returns Everything.
  if (redraw.All) differ.Reset();
  if (auto st = capture(); !st) {
    // Whatever the failed capture left in the bitmap is no longer what the differ kept.
    differ.Reset();
    return core::Fail(st.error());
  }
  return differ.Diff(dest.Image(), rect);
}

}  // namespace capturing
