#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The most of any outside text (a reply body, a message, a peer's value) that one log line
// carries: enough to see what came, never enough to fill the disk.
inline constexpr size_t kLogTextLimit = 1024;

// `s` as it is when short; otherwise its first `limit` bytes and a note of the full length:
// "abc... (50000000 bytes)".
inline std::string Clip(std::string_view s, size_t limit = kLogTextLimit) {
  if (s.size() <= limit) return std::string(s);
  return fmt::format("{}... ({} bytes)", s.substr(0, limit), s.size());
}

}  // namespace core
