#pragma once

#include <memory>
#include <vector>

#include "api/records.h"
#include "capturing/capturing.h"

namespace platform {

// The preview image: a thumbnail of every source in an n x n grid, with one descriptor per
// source saying where its thumbnail is. Reused across reports; it only ever grows.
class Sprite {
 public:
  Sprite(std::shared_ptr<capturing::Adapter> adapter, int width, int height);

  struct Drawing {
    std::vector<api::SourceInfo> Sources;
    const core::Image* Image = nullptr;  // the whole bitmap; null when none could be made
  };
  Drawing Draw(const std::vector<capturing::DisplaySourcePtr>& sources);
  void Dispose();

  // A grid cell: the thumbnail plus a 2-pixel margin on every side.
  int CellWidth() const { return width_ + 4; }
  int CellHeight() const { return height_ + 4; }

 private:
  std::shared_ptr<capturing::Adapter> adapter_;
  std::unique_ptr<capturing::Bitmap> bitmap_;
  int width_;
  int height_;
  int size_ = 0;  // columns (and rows) the bitmap was made for
};

// Baseline JPEG of the image.
core::Result<std::vector<uint8_t>> EncodeJPEG(const core::Image& img, int quality);

}  // namespace platform
