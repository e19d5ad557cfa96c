#pragma once

#include "core/geometry.h"

namespace capturing {

// The rectangle of w's aspect ratio placed in the frame f: centred at its own size when it
// fits, otherwise shrunk to span f's full width or height. Never enlarges.
core::Rect FitRect(const core::Rect& w, const core::Rect& f);

}  // namespace capturing
