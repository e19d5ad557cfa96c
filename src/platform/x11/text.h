#pragma once

#include <string>
#include <string_view>

namespace platform::x11 {

// Longest window title kept, in characters; as on Windows, where titles are read into a
// buffer of 1023 UTF-16 units.
inline constexpr size_t MaxTitleChars = 1022;

// A window title as another client wrote it, made safe to report: cut at the first NUL and
// after MaxTitleChars characters, invalid UTF-8 replaced by U+FFFD (the JSON writer refuses
// it). `latin1` reads the bytes as ISO 8859-1, the encoding of STRING properties.
std::string CleanTitle(std::string_view raw, bool latin1 = false);

}  // namespace platform::x11
