#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::rtp {

// RTP time stamp.
using Time = uint32_t;

class StreamCipher;

// One RTP data packet. Parsed packets refer into the received datagram.
struct RTP {
  bool Padding = false;
  bool Mark = false;
  uint8_t Type = 0;  // payload type, 7 bits
  // Wire value on parse; rollover counter * 65536 + wire value after SRTP; low 16 bits sent.
  uint64_t Seq = 0;
  ::rtclib::rtp::Time Time = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;  // at most 15 are sent
  // The whole header extension with its 4-byte head (profile, length); empty when none.
  std::span<const uint8_t> Ext;
  std::span<const uint8_t> Payload;  // padding, if any, is not removed
  bool Keyframe = false;             // set by the sender for packets of a key picture
  bool CodecData = false;            // set by the sender for parameter-set packets
  std::span<const uint8_t> Raw;      // the received datagram
  // Owns the bytes that Ext and Payload refer to when the packet must outlive the buffer it
  // was built in (it is packed later, on another task); empty for a view. Copies share it.
  std::shared_ptr<const std::vector<uint8_t>> Held;

  // A copy whose Ext and Payload live in its own Held bytes (no Raw). A packet that already
  // holds its bytes is only copied.
  RTP Own() const;
  size_t HeadLen() const;
  size_t Len() const { return HeadLen() + Payload.size(); }
  void Pack(std::vector<uint8_t>& buf) const;
  // Writes the head (everything before the payload) at the start of area, which must hold
  // HeadLen() bytes; returns the rest of area.
  std::span<uint8_t> WriteHead(std::span<uint8_t> area) const;
  std::string String() const;
};

// Parses one RTP packet; the record refers into datagram.
core::Result<RTP> ParseRTP(std::span<const uint8_t> datagram);
// With a cipher the packet is authenticated and decrypted in place first.
core::Result<RTP> ParseRTP(std::span<uint8_t> datagram, StreamCipher* cipher);

// The SSRC of an RTP or RTCP datagram (RFC 5761 demultiplexing).
core::Result<uint32_t> SSRC(std::span<const uint8_t> datagram);
// A datagram of at least 8 bytes whose second byte is 192..223 is RTCP.
bool IsRTCP(std::span<const uint8_t> datagram);

}  // namespace rtclib::rtp
