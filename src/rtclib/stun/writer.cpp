/*
 * Builds STUN messages into a byte buffer that may already hold other packets before the message's
 * `start`. newMessage appends a header with its length field left at zero, and newAttr and its
 * helpers append attributes padded to 4 bytes. pack, or newIntegrity and newFingerprint called
 * directly, closes the message: each rewrites the header length at `start`, then appends
 * MESSAGE-INTEGRITY (HMAC-SHA1) or FINGERPRINT (CRC-32). The Tx array is both the header's cookie
 * plus transaction id and the XOR mask of address attributes, so newXorAddrAttr must get the same
 * Tx that the header was written with. If the crypto or random source fails, the process aborts.
 */
#include "rtclib/stun/writer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/bytes.h"
#include "rtclib/opt/pack.h"

namespace rtclib::stun {

namespace {

// Offset of the header's length field, just after the 2-byte message type.
constexpr size_t kLength = 2;
// Attribute type and length (4 bytes) plus the 20-byte digest.
constexpr size_t kIntegrityAttrLen = 4 + SHA1Len;
constexpr size_t kFingerprintAttrLen = 4 + 4;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;
constexpr size_t kTieBreakerLen = 8;

// Prints the reason and aborts, so callers of hmacSHA1 and randomBytes never see a partial or
// non-random result.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

void setLength(Bytes& buf, size_t start, size_t length) {
  // The length is the message size after the header. It is truncated to 16 bits, so it is only
  // right for messages under 64 KiB.
  core::PutU16(std::span(buf).subspan(start + kLength), uint16_t(length));
}

// inet_pton's forms of IPv4 and IPv6 text, without the platform's socket headers.
bool parseIP(std::string_view text, Bytes& out) {
  // A zone suffix such as "%eth0" on a link-local IPv6 address is dropped before parsing.
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.empty()) return false;
  std::string s(text);
  // OpenSSL's parser accepts dotted IPv4 and IPv6 text and returns the raw address octets.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
  if (ip == nullptr) return false;
  out.assign(ip->data, ip->data + ip->length);
  ASN1_OCTET_STRING_free(ip);
  // Anything that is not 4 or 16 bytes counts as a failure, although `out` has already been
  // overwritten.
  return out.size() == 4 || out.size() == 16;
}

bool parsePort(std::string_view text, uint16_t& port) {
  // At most five digits means `v` stays under 100000 and cannot overflow. Values from 65536 to
  // 99999 are rejected below, so "65536" fails while "65535" passes.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 0xFFFF) return false;
  port = uint16_t(v);
  return true;
}

// IPv4-mapped IPv6 addresses are written as IPv4, as their 4-byte form.
void to4(Bytes& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped))
    ip.erase(ip.begin(), ip.begin() + 12);
}

}  // namespace

std::array<uint8_t, SHA1Len> hmacSHA1(std::span<const uint8_t> key,
                                      std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // The context is created before the fetched algorithm handle is freed, so the handle is released
  // on both paths.
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even with length 0.
  static constexpr uint8_t kNoKey = 0;
  const uint8_t* k = key.empty() ? &kNoKey : key.data();
  if (ctx == nullptr || EVP_MAC_init(ctx, k, key.size(), params) != 1) fatal("hmac-sha1 unavailable");
  // The parts are fed in order, so the digest equals one HMAC over their concatenation. Empty
  // parts are skipped rather than passed with a possibly null pointer.
  for (auto p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) fatal("hmac update");
  std::array<uint8_t, SHA1Len> out{};
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1) fatal("hmac final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  // A predictable transaction id or tie-breaker would let others answer our checks.
  if (RAND_bytes(out.data(), int(out.size())) != 1) fatal("random source failed");
}

void newMessage(Bytes& buf, uint16_t type) {
  Tx tx;
  // The first 4 bytes of Tx are the magic cookie and the remaining 12 are the random transaction
  // id. newXorAddrAttr relies on this layout.
  core::PutU32(tx, MagicCookie);
  randomBytes(std::span(tx).subspan(4));
  newMessage(buf, type, tx);
}

void newMessage(Bytes& buf, uint16_t type, const Tx& tx) {
  core::AppendU16(buf, type);
  // Placeholder length, overwritten by setLength once integrity or fingerprint is added.
  core::AppendU16(buf, 0);
  core::AppendBytes(buf, tx);
}

void newAttr(Bytes& buf, uint16_t type, std::span<const uint8_t> value) {
  core::AppendU16(buf, type);
  // The length field holds the unpadded size. For a 5-byte value it says 5, and 3 zero bytes
  // follow.
  core::AppendU16(buf, uint16_t(value.size()));
  core::AppendBytes(buf, value);
  addPadding(buf, value.size());
}

void addPadding(Bytes& buf, size_t n) {
  // Counts n up to the next multiple of 4. n=5 appends 3 bytes, and n=8 appends none.
  for (; n % 4 != 0; n++) buf.push_back(0);
}

void newTieBreakerAttr(Bytes& buf, uint16_t type, uint64_t value) {
  uint8_t v[kTieBreakerLen];
  core::PutU64(v, value);
  newAttr(buf, type, v);
}

void newTieBreakerAttr(Bytes& buf, uint16_t type) {
  uint8_t v[kTieBreakerLen];
  randomBytes(v);
  newAttr(buf, type, v);
}

IPPort ipPort(std::string_view address) {
  IPPort r;
  // The whole string is tried as a bare IP first, so "1::2:80" is an IPv6 address with port 0 and
  // not host plus port.
  if (parseIP(address, r.IP)) {
    to4(r.IP);
    return r;
  }
  std::string_view host, port;
  if (address.starts_with('[')) {
    // A bracketed host needs an explicit ":port". "[::1]" alone leaves host empty and falls
    // through to the zero result.
    auto close = address.find("]:");
    if (close != std::string_view::npos) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // A bare IPv6 host needs brackets before a port; "1::2:80" was taken as a bare IP above.
  if (!host.empty() && (address.starts_with('[') || host.find(':') == std::string_view::npos) &&
      parseIP(host, r.IP) && parsePort(port, r.Port)) {
    to4(r.IP);
    return r;
  }
  return IPPort{Bytes(4, 0), 0};
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |x x x x x x x x|    Family     |         X-Port                |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                X-Address (Variable)
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void newXorAddrAttr(Bytes& buf, const Tx& tx, uint16_t type, std::string_view address) {
  IPPort a = ipPort(address);
  core::AppendU16(buf, type);
  // Value length is 4 (reserved byte, family, port) plus 4 or 16 address bytes, so no padding is
  // needed.
  core::AppendU16(buf, uint16_t(4 + a.IP.size()));
  buf.push_back(0);
  buf.push_back(a.IP.size() == 4 ? kFamilyIPv4 : kFamilyIPv6);
  // The port is XORed with the cookie's top 16 bits.
  core::AppendU16(buf, a.Port ^ uint16_t(MagicCookie >> 16));
  // tx starts with the cookie, so an IPv4 address is XORed with the cookie alone and an IPv6
  // address with the cookie followed by the transaction id.
  for (size_t i = 0; i < a.IP.size(); i++) buf.push_back(a.IP[i] ^ tx[i]);
}

void pack(Bytes& buf, std::span<const uint8_t> key, size_t start) {
  // Integrity must come before the fingerprint, because the CRC covers the integrity attribute
  // while the HMAC must not cover the fingerprint.
  if (!key.empty()) newIntegrity(buf, start, key);
  newFingerprint(buf, start);
}

void newIntegrity(Bytes& buf, size_t start, std::span<const uint8_t> key) {
  // The length is set to include the not-yet-appended integrity attribute before hashing, as the
  // receiver will see it. For example, 8 bytes of attributes give a length of 8 + 24 = 32.
  setLength(buf, start, buf.size() - start - HeaderLen + kIntegrityAttrLen);
  auto digest = hmacSHA1(key, {std::span<const uint8_t>(buf).subspan(start)});
  newAttr(buf, AttrMessageIntegrity, digest);
}

void newFingerprint(Bytes& buf, size_t start) {
  // As with integrity, the length already counts the 8-byte fingerprint attribute, and the CRC
  // then runs over the header and all attributes so far.
  setLength(buf, start, buf.size() - start - HeaderLen + kFingerprintAttrLen);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, buf.data() + start, uInt(buf.size() - start));
  uint8_t v[4];
  core::PutU32(v, uint32_t(crc) ^ FingerprintXOR);
  newAttr(buf, AttrFingerprint, v);
}

}  // namespace rtclib::stun
