#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtclib::rtp {

// Picture loss indication (RFC 4585, type 206 format 1): the media source SSRC.
struct PLI {
  uint32_t SSRC = 0;
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
