#pragma once

#include <turbojpeg.h>

#include <string>
#include <vector>

#include "core/image.h"

namespace testsupport {

// Decodes a JPEG into an RGBA image; an empty image when it is not one.
inline core::Image DecodeJPEG(const std::string& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(h, src, bytes.size(), &w, &hgt, &sub, &cs) != 0) {
    tjDestroy(h);
    return core::Image();
  }
  core::Image img(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, w, hgt));
  tjDecompress2(h, src, bytes.size(), img.Pixels(), w, img.Stride(), hgt, TJPF_RGBA, 0);
  tjDestroy(h);
  return img;
}

}  // namespace testsupport
