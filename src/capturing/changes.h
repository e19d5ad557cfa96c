#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/image.h"

namespace capturing {

// The parts of a picture that changed, or everything. Rectangles may overlap.
struct Changes {
  bool All = true;
  std::vector<core::Rect> Rects;  // meaningful when !All

  static Changes Everything() { return Changes{}; }
  static Changes Nothing() { return Changes{false, {}}; }

  bool Empty() const { return !All && Rects.empty(); }
  void Add(const core::Rect& r) {
    if (!All && !r.Empty()) Rects.push_back(r);
  }
  void Add(const Changes& c) {
    if (c.All) {
      All = true;
      Rects.clear();
    } else {
      for (const auto& r : c.Rects) Add(r);
    }
  }
  // Whether a pixel at `p` may have changed.
  bool Covers(core::Point p) const {
    if (All) return true;
    for (const auto& r : Rects)
      if (r.Contains(p)) return true;
    return false;
  }
};

// Marks on a grid of square tiles laid from the corner of `bounds`, read back as a few
// rectangles: many small changes (text being typed) become a bounded amount of work.
class TileGrid {
 public:
  TileGrid(const core::Rect& bounds, int tile);

  // Marks every tile that the part of `r` inside the bounds touches.
  void Mark(const core::Rect& r);
  void Clear();
  bool Any() const;
  // The marked tiles as rectangles within the bounds: runs along each tile row, a run joined
  // with the one below when both span the same columns.
  std::vector<core::Rect> Rects() const;

  const core::Rect& Bounds() const { return bounds_; }
  int Tile() const { return tile_; }

 private:
  core::Rect bounds_;
  int tile_;
  int cols_ = 0, rows_ = 0;
  std::vector<uint8_t> marks_;
};

// Finds what changed in a picture since the previous one, block by block, for platforms with
// no change source of their own. Keeps a copy of the part of the picture it last saw.
class BlockDiffer {
 public:
  // Blocks of `block` pixels square, laid from the image's corner.
  explicit BlockDiffer(int block = 16);

  // The blocks of `area` in `img` (clipped to it) that differ from the previous picture.
  // Everything on the first call, after Reset, and when the area, bounds or format changed.
  Changes Diff(const core::Image& img, const core::Rect& area);
  void Reset();

 private:
  int block_;
  core::Rect area_;    // of the kept copy, in the image's coordinates
  core::Rect bounds_;  // of the image the copy came from
  core::PixelFormat format_ = core::PixelFormat::BGRA;
  std::vector<uint8_t> prev_;  // area_ rows, packed
};

}  // namespace capturing
