#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtclib::rtp {

struct SDESChunk {
  uint32_t SSRC = 0;
  std::string CNAME;  // at most 255 bytes are sent
  std::string String() const;
};

// Source description (packet type 202); the first chunk's SSRC is the head's SSRC.
struct SDES {
  std::vector<SDESChunk> Chunks;
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

// Goodbye (packet type 203): no body is read or written.
struct BYE {
  void Pack(std::vector<uint8_t>&) const {}
  std::string String() const { return "BYE"; }
};

}  // namespace rtclib::rtp
