#pragma once

#include <cstddef>
#include <string>

namespace rtclib::opt {

// A random identifier of n characters from [0-9a-zA-Z] (peer ids, ICE passwords, stream ids).
// A failing random source ends the process: no identifier may be guessable.
std::string NewID(size_t n);

}  // namespace rtclib::opt
