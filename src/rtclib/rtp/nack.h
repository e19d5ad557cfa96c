#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtclib::rtp {

// Packet id in the high 16 bits, bitmask of following lost packets in the low 16 bits.
struct NACKBlock {
  uint32_t Value = 0;
  uint16_t PID() const { return uint16_t(Value >> 16); }
  uint16_t BLP() const { return uint16_t(Value); }
  std::string String() const;
};

// Generic NACK (RFC 4585, type 205 format 1).
struct NACK {
  uint32_t SSRC = 0;  // media source
  std::vector<NACKBlock> Nacks;
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

}  // namespace rtclib::rtp
