#pragma once

#include <cstdint>

#include "capturing/changes.h"
#include "core/error.h"
#include "core/image.h"

namespace encoder {

// Planar YUV 4:2:0 memory of Width x Height pixels that a conversion writes into.
struct I420Planes {
  uint8_t* Y = nullptr;
  uint8_t* U = nullptr;
  uint8_t* V = nullptr;
  int StrideY = 0, StrideU = 0, StrideV = 0;
  int Width = 0, Height = 0;
};

// Converts the `changed` parts of the top-left Width x Height pixels of `frame` (RGBA or BGRA)
// into `out`; the rest of `out` keeps what it held. Each part is widened to even coordinates,
// so every chroma sample comes from its whole 2x2 block, exactly as in a whole conversion.
// Fails with "unsupported bitmap" for another layout and "bitmap smaller than frame" when the
// image cannot hold the planes' size.
core::Status ConvertI420(const core::Image& frame, const capturing::Changes& changed, const I420Planes& out);

}  // namespace encoder
