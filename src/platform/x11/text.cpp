/*
 * Makes a title written by another client fit to report. CleanTitle cuts the input at its first
 * NUL, then reads one character at a time, either as a single Latin-1 byte or through decode as a
 * UTF-8 sequence. It re-encodes each character with appendUtf8 and stops after MaxTitleChars
 * characters. Every code point handed to appendUtf8 is a Latin-1 byte, a checked UTF-8 value or
 * U+FFFD, so each character written is valid UTF-8.
 */
#include "platform/x11/text.h"

#include <cstdint>

namespace platform::x11 {

namespace {

// The range of cp picks 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9 (0xC0|0x03,
// 0x80|0x29).
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t replacement = 0xFFFD;

// Decodes one code point at s[i]; advances i past it. Overlong forms, surrogates and values
// past U+10FFFF decode as U+FFFD, consuming one byte.
uint32_t decode(std::string_view s, size_t& i) {
  auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  // A continuation byte (0x80–0xBF) in lead position gets length 0.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Lead bytes above 0xF4 could only start values past U+10FFFF. A sequence that runs past the end
  // of s is replaced rather than read short.
  if (len == 0 || b0 > 0xF4 || i + size_t(len) > s.size()) {
    i++;
    return replacement;
  }
  // The shift keeps the lead byte's payload bits: the mask is 0x1F for 2 bytes, 0x0F for 3 and
  // 0x07 for 4.
  uint32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    auto b = uint8_t(s[i + size_t(k)]);
    if ((b & 0xC0) != 0x80) {
      i++;
      return replacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by len. For example, C0 AF decodes to 0x2F, which is below 0x80, so it is overlong.
  static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return replacement;
  }
  i += size_t(len);
  return cp;
}

}  // namespace

std::string CleanTitle(std::string_view raw, bool latin1) {
  if (size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  std::string out;
  // This is only a lower bound: Latin-1 bytes from 0x80 up take two bytes, and U+FFFD takes three
  // bytes for one input byte.
  out.reserve(raw.size());
  size_t chars = 0;
  // chars counts code points, not bytes.
  for (size_t i = 0; i < raw.size() && chars < MaxTitleChars; chars++) {
    uint32_t cp = latin1 ? uint8_t(raw[i++]) : decode(raw, i);
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace platform::x11
