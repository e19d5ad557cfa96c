#pragma once

#include "core/error.h"

namespace rtclib::opt {

// True for errors that only say the connection is gone (end of stream, reset, closed, timed
// out, broken pipe): tasks end quietly on them instead of logging a failure.
bool IsClosed(const core::Error& err);

}  // namespace rtclib::opt
