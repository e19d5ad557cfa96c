#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rtclib::media {

// One attribute line "a=<name>[:<value>]"; flags have an empty value.
struct Attr {
  std::string Name{};
  std::string Value{};
  bool operator==(const Attr&) const = default;
};

// An RTP payload format with what its rtpmap, rtcp-fb and fmtp lines say about it.
struct Format {
  uint8_t Payload = 0;  // 0..127
  std::string Name{};   // encoding name; empty without an rtpmap line
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::vector<std::string> Feedback{};  // one per rtcp-fb line
  std::vector<std::string> Params{};    // one per fmtp line, the raw parameter text
  bool operator==(const Format&) const = default;
};

struct Origin {
  std::string Username{};
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 0;
  std::string Network{};
  std::string Type{};
  std::string Address{};
  bool operator==(const Origin&) const = default;
};

struct Connection {
  std::string Network{};
  std::string Type{};
  std::string Address{};
  int TTL = 0;         // IP4 multicast only; 0 = not given
  int AddressNum = 0;  // 0 = not given
  bool operator==(const Connection&) const = default;
};

struct Timing {
  uint64_t Start = 0;
  uint64_t Stop = 0;
  bool operator==(const Timing&) const = default;
};

struct Media {
  std::string Type{};  // "audio", "video", ...
  int Port = 0;
  int PortCount = 0;  // 0 = not given
  std::string Proto{};
  std::string Mode{};  // "sendrecv", "sendonly", "recvonly", "inactive" or empty
  std::vector<media::Format> Format{};
  // The fmt tokens of a protocol that is not RTP (for example "webrtc-datachannel").
  std::vector<std::string> FormatTokens{};
  std::string Info{};
  std::optional<media::Connection> Connection{};
  std::vector<std::string> Bandwidth{};  // b= values as written
  std::vector<Attr> Attributes{};
  bool operator==(const Media&) const = default;
};

struct Session {
  int Version = 0;
  media::Origin Origin{};
  std::string Name{};
  std::string Info{};
  std::optional<media::Connection> Connection{};
  std::vector<std::string> Bandwidth{};
  std::vector<media::Timing> Timing{};
  std::vector<Attr> Attributes{};
  std::vector<media::Media> Media{};
  bool operator==(const Session&) const = default;
};

// Bounds on a description from the network; tests shrink them.
struct Limits {
  size_t MaxSize = 64 * 1024;
  size_t MaxLine = 4096;
  size_t MaxMedia = 32;
  size_t MaxAttributes = 512;  // per session level and per media section
};

// Reads an RFC 8866 session description. Lines end in CRLF or LF. Errors name the line
// ("sdp: line 7: payload type above 127") but never quote it: crypto lines carry keys.
// Lines of types u, e, p, r, z and k are skipped; an unknown type letter is an error.
core::Result<Session> Parse(std::string_view text, const Limits& limits = {});

// Writes the description with CRLF line ends. Empty fields get the defaults: "-" for the
// origin's user name, IN, IP4 and 127.0.0.1 for network, address type and address, and
// "t=0 0" when there is no timing.
std::string Write(const Session& s);
void Append(std::string& out, const Session& s);

}  // namespace rtclib::media
