#pragma once

#include <optional>
#include <span>

#include "core/image.h"

namespace platform::x11 {

// The largest icon in a _NET_WM_ICON value (width, height, then width x height ARGB pixels,
// not premultiplied, repeated), drawn on opaque black. Xlib hands 32-bit items over as
// longs. Another client wrote the value: sizes that overrun it end the parse; none found
// gives nothing.
std::optional<core::Image> IconOnBlack(std::span<const unsigned long> data);

}  // namespace platform::x11
