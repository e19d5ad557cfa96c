#pragma once

// Internal message writers shared by the packers. A message begins at `start`, the buffer's
// length when its header was appended; the buffer may hold other packets before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

inline constexpr size_t SHA1Len = 20;
inline constexpr uint32_t FingerprintXOR = 0x5354554E;

using Tx = std::array<uint8_t, 16>;

// HMAC-SHA1 over the parts one after the other.
std::array<uint8_t, SHA1Len> hmacSHA1(std::span<const uint8_t> key,
                                      std::initializer_list<std::span<const uint8_t>> parts);

// Appends a header with length 0, the magic cookie and a random transaction id.
void newMessage(Bytes& buf, uint16_t type);
// Appends a header with length 0 and the given cookie and transaction id.
void newMessage(Bytes& buf, uint16_t type, const Tx& tx);
void newAttr(Bytes& buf, uint16_t type, std::span<const uint8_t> value);
// Appends zero bytes until a value of n bytes is padded to a multiple of 4.
void addPadding(Bytes& buf, size_t n);
// A fresh 8-byte random tie-breaker.
void newTieBreakerAttr(Bytes& buf, uint16_t type);
// The agent's own tie-breaker, the same in every request (RFC 8445 section 7.3.1.1).
void newTieBreakerAttr(Bytes& buf, uint16_t type, uint64_t value);
void randomBytes(std::span<uint8_t> out);
// The address XORed with the cookie (port, IPv4) and with cookie and transaction id (IPv6).
void newXorAddrAttr(Bytes& buf, const Tx& tx, uint16_t type, std::string_view address);

struct IPPort {
  Bytes IP;  // 4 bytes when the address has an IPv4 form, else 16
  uint16_t Port = 0;
};
// IP and port of "ip:port" or "[ipv6]:port", IP and port 0 of a bare IP, 0.0.0.0 port 0 else.
IPPort ipPort(std::string_view address);

// MESSAGE-INTEGRITY when key is not empty, then FINGERPRINT.
void pack(Bytes& buf, std::span<const uint8_t> key, size_t start);
void newIntegrity(Bytes& buf, size_t start, std::span<const uint8_t> key);
void newFingerprint(Bytes& buf, size_t start);

}  // namespace rtclib::stun
