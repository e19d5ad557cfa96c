#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "rtclib/opt/pack.h"
#include "rtclib/rtp/fir.h"
#include "rtclib/rtp/nack.h"
#include "rtclib/rtp/pli.h"
#include "rtclib/rtp/remb.h"
#include "rtclib/rtp/rr.h"
#include "rtclib/rtp/sdes.h"
#include "rtclib/rtp/sr.h"
#include "rtclib/rtp/tmmbr.h"
#include "rtclib/rtp/twcc.h"

namespace rtclib::rtp {

class StreamCipher;

// Packet types and feedback formats.
inline constexpr uint8_t TypeSR = 200;
inline constexpr uint8_t TypeRR = 201;
inline constexpr uint8_t TypeSDES = 202;
inline constexpr uint8_t TypeBYE = 203;
inline constexpr uint8_t TypeRTPFB = 205;
inline constexpr uint8_t TypePSFB = 206;
inline constexpr uint8_t FormatNACK = 1;
inline constexpr uint8_t FormatTMMBR = 3;
inline constexpr uint8_t FormatTWCC = 15;
inline constexpr uint8_t FormatPLI = 1;
inline constexpr uint8_t FormatFIR = 4;
inline constexpr uint8_t FormatREMB = 15;

// A parsed RTCP body.
using Message = std::variant<SR, RR, SDES, BYE, NACK, PLI, FIR, TMMBR, REMB, TWCC>;

// Fails, appending nothing, for a message its format cannot carry.
core::Status PackMessage(const Message& m, std::vector<uint8_t>& buf);
std::string MessageString(const Message& m);

// One RTCP packet. A parsed record refers into the received datagram.
struct RTCP {
  static constexpr size_t kHeadLen = 8;

  uint8_t Flags = 0;  // count or feedback format, 5 bits
  uint8_t Type = 0;
  // Body bytes behind the 8-byte head, as the length field says; a multiple of 4.
  int Length = 0;
  uint32_t SSRC = 0;  // sender
  // Everything behind the head; for the first packet of a datagram that is not split, the
  // packets behind it too.
  std::span<const uint8_t> Payload;
  // When set, writes the body at pack time instead of Payload.
  opt::PackFunc PayloadFunc;
  std::vector<RTCP> Compound;  // packed, or parsed, behind this one
  // Padding bytes cut off the end of Payload at parse time; Pack writes them back (zeros and
  // the count) with the P bit, so that the length field holds.
  uint8_t Padding = 0;
  uint32_t Seq = 0;            // SRTCP index
  std::span<const uint8_t> Raw;

  // Appends this packet and then Compound. With PayloadFunc the length comes from the body.
  void Pack(std::vector<uint8_t>& buf) const;
  // Writes the 8-byte head for a body of `length` bytes.
  void WriteHead(std::span<uint8_t> area, size_t length) const;

  // The body of this packet alone: Payload cut to Length.
  std::span<const uint8_t> Body() const;

  // Splits the packets behind this one into Compound and cuts Payload to Length.
  core::Status ParseCompound();
  // Both fill `out` when the report itself is whole; the error may then still come from a
  // packet behind it.
  core::Status ParseSR(SR& out);
  core::Status ParseRR(RR& out);
  core::Result<SDES> ParseSDES() const;
  core::Result<NACK> ParseNACK() const;
  core::Result<PLI> ParsePLI() const;
  core::Result<FIR> ParseFIR() const;
  core::Result<TMMBR> ParseTMMBR() const;
  core::Result<REMB> ParseREMB() const;
  core::Result<TWCC> ParseTWCC() const;

  // The body by packet type and format. For SR and RR, `err` may be set beside the message.
  std::optional<Message> ParseMessage(core::Status& err);

  std::string String() const;
};

void PackCompound(std::span<const RTCP> packets, std::vector<uint8_t>& buf);

// The first RTCP packet of a datagram.
core::Result<RTCP> ParseRTCP(std::span<const uint8_t> datagram);
// With a cipher the compound is authenticated and decrypted in place first.
core::Result<RTCP> ParseRTCP(std::span<uint8_t> datagram, StreamCipher* cipher);

}  // namespace rtclib::rtp
