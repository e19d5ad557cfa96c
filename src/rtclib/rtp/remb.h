#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::rtp {

// "rtcp: not a REMB message": format 15 feedback with another identifier.
extern const core::Error ErrNotREMB;

// Receiver estimated maximum bit rate (draft-alvestrand-rmcat-remb, type 206 format 15).
struct REMB {
  uint64_t BR = 0;  // bits per second
  std::vector<uint32_t> SSRC;
  size_t Len() const { return 12 + 4 * std::min<size_t>(SSRC.size(), 255); }
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
