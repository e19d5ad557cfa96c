#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// How deep JSON from outside may nest. Parsed values are copied and destroyed recursively, so
// the depth is checked on the text, before any value exists.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether the arrays and objects of `text` nest no deeper than `limit`. One pass, no recursion;
// brackets inside strings do not count. It judges nesting only: the text may still not be JSON.
inline bool JsonDepthWithin(std::string_view text, size_t limit = kMaxJsonDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace core
