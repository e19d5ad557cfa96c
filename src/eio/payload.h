#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace eio {

// Engine.io packet types, as the digit that starts a frame.
inline constexpr char TypeOpen = '0';
inline constexpr char TypeClose = '1';
inline constexpr char TypePing = '2';
inline constexpr char TypePong = '3';
inline constexpr char TypeMessage = '4';

// One packet of a polling payload. Data refers into the parsed text.
struct Frame {
  char Type = 0;
  std::string_view Data;

  bool operator==(const Frame&) const = default;
};

// A polling payload taken apart: the complete frames up to the first fault, and the fault.
struct Payload {
  std::vector<Frame> Frames;
  std::optional<core::Error> Err;
  // The fault is a length of zero or less: a frame that cannot exist, not just a short read.
  bool Malformed = false;
};

// Payload layout, repeated until the text ends:
//
//   <decimal length n> ':' <type byte> <n-1 data bytes>
//
// The length counts bytes, not characters. Errors: "unexpected EOF" (no colon, or fewer than n
// bytes left), `parse frame length "<text>": invalid syntax|value out of range`, and, with
// Malformed set, "invalid frame length <n>".
Payload ParsePayload(std::string_view text);

// Appends one frame: "%d:%c%s" with the byte length of data plus one.
void AppendFrame(std::string& out, char type, std::string_view data);

}  // namespace eio
