#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// The H.264 RTP payload format (RFC 6184): FU-A fragmentation for sending, and reading of
// single NAL unit, STAP and FU packets.
namespace rtclib::rtp::h264 {

inline constexpr size_t kFragmentSize = 1200;

extern const core::Error ErrPayloadTooShort;  // "payload too short"
extern const core::Error ErrUnsupportedUnit;  // "unsupported unit type"
extern const core::Error ErrUnexpectedEOF;    // "unexpected EOF"

// One fragment of a NAL unit; Payload refers into the unit and leaves out its header byte.
struct FUA {
  uint8_t Type = 0;  // type of the fragmented unit
  bool Start = false;
  bool End = false;
  std::span<const uint8_t> Payload;

  void Pack(std::vector<uint8_t>& buf) const;
};

// Fragments of at most kFragmentSize bytes of the unit (header included); empty for no bytes.
std::vector<FUA> SplitFUA(std::span<const uint8_t> nal);

// A parsed RTP payload; all views refer into it.
struct Packet {
  uint8_t IDC = 0;
  uint8_t Type = 0;
  // Single unit: the payload. FU-A start: from the FU header on. Other FU-A: after the FU
  // header. FU-B: after its decoding order number, which is not part of the unit.
  std::span<const uint8_t> Data;
  std::vector<std::span<const uint8_t>> STAP;
  uint8_t Flags = 0;     // FU header bits 7..5: 4 start, 2 end, 1 reserved
  uint8_t FUHeader = 0;  // FU-A, FU-B: the header, whose low 5 bits are the unit's type
  uint16_t DON = 0;      // FU-B, STAP-B: decoding order number

  static constexpr uint8_t FlagStart = 4;
  static constexpr uint8_t FlagEnd = 2;

  // True when test accepts a NAL unit type carried by the packet.
  bool Has(const std::function<bool(uint8_t)>& test) const;
  std::string String() const;
};

core::Result<Packet> ParsePacket(std::span<const uint8_t> payload);

inline bool CodecData(uint8_t type) {
  return type == 7 || type == 8;
}
inline bool Keyframe(uint8_t type) {
  return type == 5;
}

std::string TypeName(uint8_t type);
std::string ProfileName(uint8_t profileIdc);

// A decoded SDP profile-level-id.
struct Profile {
  uint8_t ID = 0;
  uint8_t Flags = 0;
  uint8_t Level = 0;
  std::string String() const;
  // The SDP form: six lower-case hex digits ("42c01f").
  std::string Hex() const;
};

core::Result<Profile> ParseProfileLevelID(std::string_view hex);

extern const core::Error ErrNotSPS;  // "h264: not a sequence parameter set"

// The profile of a stream as its sequence parameter set (one NAL unit, without a start code or
// length prefix) states it: profile_idc, the constraint flags and level_idc.
core::Result<Profile> ProfileOfSPS(std::span<const uint8_t> sps);

}  // namespace rtclib::rtp::h264
