#include "platform/sprite.h"

#include <turbojpeg.h>

#include <cmath>

#include "capturing/fit_rect.h"
#include "core/log.h"
#include "core/scope.h"

namespace platform {

Sprite::Sprite(std::shared_ptr<capturing::Adapter> adapter, int width, int height)
    : adapter_(std::move(adapter)), width_(width), height_(height) {}

Sprite::Drawing Sprite::Draw(const std::vector<capturing::DisplaySourcePtr>& sources) {
  // n x n always exceeds the count, so a square number of sources leaves a row empty.
  int n = int(std::sqrt(double(sources.size()))) + 1;
  if (!bitmap_ || size_ < n) {
    size_ = n;
    if (bitmap_) bitmap_->Dispose();
    bitmap_ = adapter_->CreateBitmap(n * CellWidth(), n * CellHeight());
  }
  if (!bitmap_) return {};
  bitmap_->Clear(core::Color{0, 0, 0, 255});

  adapter_->StartPreview();
  core::ScopeExit stop([&] { adapter_->StopPreview(); });

  Drawing out;
  core::Image& img = bitmap_->Image();
  for (size_t i = 0; i < sources.size(); i++) {
    const auto& src = sources[i];
    int col = int(i) % n, row = int(i) / n;
    core::Rect cell = core::Rect::Sized(col * CellWidth(), row * CellHeight(), CellWidth(), CellHeight());
    core::Rect area = cell.Intersect(img.Bounds()).Inset(2);
    core::Rect bounds = src->Rect();
    core::Rect thumb = capturing::FitRect(bounds, area);
    if (auto err = src->Preview(*bitmap_, thumb); !err) {
      core::Logf("Capture: {}", err.error().Text());
      continue;
    }
    api::SourceInfo info{{"id", src->ID()},
                         {"name", src->Name()},
                         {"type", capturing::SourceTypeName(src->Type())},
                         {"bounds", api::StrRect(bounds)},
                         {"sprite", api::StrRect(thumb)}};
    if (auto screen = std::dynamic_pointer_cast<capturing::ScreenSource>(src);
        screen && src->Type() == capturing::SourceType::Screen) {
      info["number"] = screen->Number();
      info["main"] = screen->IsMainScreen();
    }
    out.Sources.push_back(std::move(info));
  }
  out.Image = &img;
  return out;
}

void Sprite::Dispose() {
  if (bitmap_) bitmap_->Dispose();
  bitmap_.reset();
  size_ = 0;
}

core::Result<std::vector<uint8_t>> EncodeJPEG(const core::Image& img, int quality) {
  if (img.Bounds().Empty()) return core::Fail("jpeg: image is empty");
  tjhandle h = tjInitCompress();
  if (h == nullptr) return core::Fail(std::string("jpeg: ") + tjGetErrorStr());
  core::ScopeExit destroy([&] { tjDestroy(h); });
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int format = img.Format() == core::PixelFormat::BGRA ? TJPF_BGRA : TJPF_RGBA;
  // Baseline (not progressive), 4:2:0, as every browser decodes.
  if (tjCompress2(h, img.Pixels(), img.Bounds().Dx(), img.Stride(), img.Bounds().Dy(), format, &buf, &size,
                  TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    std::string err = std::string("jpeg: ") + tjGetErrorStr2(h);
    if (buf) tjFree(buf);
    return core::Fail(err);
  }
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

}  // namespace platform
