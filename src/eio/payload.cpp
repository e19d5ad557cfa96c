/*
 * Reads and writes engine.io v3 polling payloads. A payload is a run of frames, each written as
 * its decimal length, a colon, a type byte and the data, where the length counts the type byte.
 */
#include "eio/payload.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace eio {

Payload ParsePayload(std::string_view text) {
  Payload p;
  while (!text.empty()) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      p.Err = core::Error("unexpected EOF", core::ErrorKind::Eof);
      return p;
    }
    std::string_view digits = text.substr(0, colon);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) {
      p.Err = core::Error(fmt::format("parse frame length \"{}\": value out of range", digits));
      return p;
    }
    // Empty or non-numeric digits end up here. A leading minus is accepted by from_chars and then
    // caught by the next check.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      p.Err = core::Error(fmt::format("parse frame length \"{}\": invalid syntax", digits));
      return p;
    }
    if (n <= 0) {
      // No room for the type byte: the sender is broken, not merely cut short.
      p.Err = core::Error(fmt::format("invalid frame length {}", n));
      p.Malformed = true;
      return p;
    }
    std::string_view rest = text.substr(colon + 1);
    if (static_cast<uint64_t>(n) > rest.size()) {
      p.Err = core::Error("unexpected EOF", core::ErrorKind::Eof);
      return p;
    }
    auto len = static_cast<size_t>(n);
    // For "4:2abc", n is 4, so the frame has type '2' and data "abc". Frames read before any error
    // stay in the result.
    p.Frames.push_back(Frame{rest[0], rest.substr(1, len - 1)});
    text = rest.substr(len);
  }
  return p;
}

void AppendFrame(std::string& out, char type, std::string_view data) {
  fmt::format_to(std::back_inserter(out), "{}:", data.size() + 1);
  out.push_back(type);
  out.append(data);
}

}  // namespace eio
