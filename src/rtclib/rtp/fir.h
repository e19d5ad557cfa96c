#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtclib::rtp {

// Full intra request (RFC 5104, type 206 format 4) for one stream.
struct FIR {
  uint32_t SSRC = 0;  // the stream asked for a key picture
  uint8_t SeqNr = 1;  // command sequence number
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
