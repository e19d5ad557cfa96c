#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::stun {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t HeaderLen = 20;
inline constexpr uint32_t MagicCookie = 0x2112A442;

// Methods (the type with the class bits cleared).
inline constexpr uint16_t MethodBinding = 0x0001;
inline constexpr uint16_t MethodAllocate = 0x0003;
inline constexpr uint16_t MethodRefresh = 0x0004;
inline constexpr uint16_t MethodSend = 0x0006;
inline constexpr uint16_t MethodData = 0x0007;
inline constexpr uint16_t MethodCreatePermission = 0x0008;
inline constexpr uint16_t MethodChannelBind = 0x0009;

// Classes (the class bits alone).
inline constexpr uint16_t ClassRequest = 0x0000;
inline constexpr uint16_t ClassIndication = 0x0010;
inline constexpr uint16_t ClassSuccess = 0x0100;
inline constexpr uint16_t ClassError = 0x0110;

// Attribute types.
inline constexpr uint16_t AttrUsername = 0x0006;
inline constexpr uint16_t AttrMessageIntegrity = 0x0008;
inline constexpr uint16_t AttrErrorCode = 0x0009;
inline constexpr uint16_t AttrChannelNumber = 0x000C;
inline constexpr uint16_t AttrLifetime = 0x000D;
inline constexpr uint16_t AttrData = 0x0013;
inline constexpr uint16_t AttrRealm = 0x0014;
inline constexpr uint16_t AttrNonce = 0x0015;
inline constexpr uint16_t AttrXorRelayedAddr = 0x0016;
inline constexpr uint16_t AttrXorMappedAddress = 0x0020;
inline constexpr uint16_t AttrPriority = 0x0024;
inline constexpr uint16_t AttrUseCandidate = 0x0025;
inline constexpr uint16_t AttrSoftware = 0x8022;
inline constexpr uint16_t AttrFingerprint = 0x8028;
inline constexpr uint16_t AttrIceControlled = 0x8029;
inline constexpr uint16_t AttrIceControlling = 0x802A;
inline constexpr uint16_t AttrNetworkCost = 0xC057;

// One attribute; Value refers into the packet and excludes the padding.
struct Attr {
  uint16_t Type = 0;
  std::span<const uint8_t> Value;
  std::string String() const;
};

// A parsed message. The spans refer into the parsed packet, which must outlive the message
// and stay unchanged while they are read; Method, Type and Tx are copies.
class Message {
 public:
  uint16_t Method = 0;           // type AND 0xFEEF
  uint16_t Type = 0;             // class bits: type AND 0x0110
  std::array<uint8_t, 16> Tx{};  // magic cookie and transaction id, copied back in responses

  // Value of the first attribute of that type; empty when absent.
  std::span<const uint8_t> Attr(uint16_t type) const;
  // The value read big-endian when it is exactly 4 bytes long, else 0.
  uint32_t AttrUInt(uint16_t type) const;
  bool Has(uint16_t type) const;
  // Whether MESSAGE-INTEGRITY is the HMAC-SHA1 with key over the message up to it, taken
  // with the length field pointing just past it (RFC 5389 section 15.4).
  bool Check(std::span<const uint8_t> key) const;

  // Attributes in wire order, up to MESSAGE-INTEGRITY.
  const std::vector<stun::Attr>& Attrs() const { return attrs_; }
  // The bytes MESSAGE-INTEGRITY covers; the whole message when there is none.
  std::span<const uint8_t> Raw() const { return raw_; }
  std::span<const uint8_t> Integrity() const { return integrity_; }

  std::string String() const;

 private:
  friend core::Result<Message> Parse(std::span<const uint8_t> b);

  std::span<const uint8_t> raw_;
  std::vector<stun::Attr> attrs_;
  std::span<const uint8_t> integrity_;
  uint16_t integrityLen_ = 0;  // the length field the integrity was computed with
};

// Parses one message. Bytes after the announced length are ignored; attributes after
// MESSAGE-INTEGRITY (normally FINGERPRINT) are neither read nor checked. The packet is not
// changed.
core::Result<Message> Parse(std::span<const uint8_t> b);

// Log names; empty when unknown.
std::string_view MethodName(uint16_t method);
std::string_view ClassName(uint16_t type);
std::string_view AttrName(uint16_t type);

}  // namespace rtclib::stun
