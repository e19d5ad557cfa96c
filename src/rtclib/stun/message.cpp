/*
 * Parses one STUN packet into a Message whose attribute values are spans into that packet, and
 * verifies its MESSAGE-INTEGRITY. Parse records where the integrity starts and which length field
 * it was computed with. Check rebuilds the HMAC input from those saved pieces, so it must run
 * while the packet bytes still live. The lookup helpers scan the attributes in wire order and
 * return the first match.
 */
#include "rtclib/stun/message.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/bytes.h"
#include "rtclib/stun/errors.h"
#include "rtclib/stun/writer.h"

namespace rtclib::stun {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |0 0|     STUN Message Type     |         Message Length        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         Magic Cookie                          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                                                               |
// |                     Transaction ID (96 bits)                  |
// |                                                               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |         Type                  |            Length             |  attribute
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         Value (variable)                ....     padded to 4 bytes
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
namespace {
constexpr size_t kType = 0;
constexpr size_t kLength = 2;
constexpr size_t kTx = 4;
constexpr size_t kCookie = 4;
// Together the masks cover all 16 bits: type 0x0111 (Binding error) splits into Method 0x0001 and
// class 0x0110.
constexpr uint16_t kMethodMask = 0xFEEF;
constexpr uint16_t kClassMask = 0x0110;
constexpr size_t kAttrHead = 4;
constexpr size_t kAttrLength = 2;
}  // namespace

core::Result<Message> Parse(std::span<const uint8_t> b) {
  if (b.size() < HeaderLen) return core::Fail(ErrUnexpectedEnd);
  // A length of 36 needs a packet of exactly 56 bytes; a shorter one fails here, and a longer one
  // fails with ErrTrailingBytes.
  size_t length = core::U16(b.subspan(kLength));
  if (b.size() < HeaderLen + length) return core::Fail(ErrUnexpectedPayloadEnd);
  // One message fills its packet, and only RFC 5389 messages are spoken here: without the
  // cookie the bytes are an RFC 3489 message or not STUN at all.
  if (b.size() > HeaderLen + length) return core::Fail(ErrTrailingBytes);
  if (core::U32(b.subspan(kCookie)) != MagicCookie) return core::Fail(ErrNoMagicCookie);

  Message m;
  uint16_t type = core::U16(b.subspan(kType));
  m.Method = type & kMethodMask;
  m.Type = type & kClassMask;
  std::copy_n(b.begin() + kTx, m.Tx.size(), m.Tx.begin());
  auto whole = b.first(HeaderLen + length);
  m.raw_ = whole;

  auto rest = whole.subspan(HeaderLen);
  // If fewer than 4 bytes are left over, the loop ends without an error.
  while (rest.size() >= kAttrHead) {
    uint16_t at = core::U16(rest);
    size_t n = core::U16(rest.subspan(kAttrLength));
    if (kAttrHead + n > rest.size()) return core::Fail(ErrBadAttribute);
    m.attrs_.push_back({at, rest.subspan(kAttrHead, n)});
    if (at == AttrMessageIntegrity) {
      // The digest covers everything before it with the length field pointing just past it.
      size_t before = rest.data() - whole.data();
      m.integrityLen_ = uint16_t(before - HeaderLen + kAttrHead + n);
      // raw_ shrinks to the bytes the digest covers, and the loop stops, so later attributes never
      // reach attrs_.
      m.raw_ = whole.first(before);
      m.integrity_ = m.attrs_.back().Value;
      m.attrs_.pop_back();
      break;
    }
    // Values are padded to 4 bytes: n=5 advances 4 + 8 = 12 bytes, and a final attribute that
    // lacks its padding fails.
    size_t padded = kAttrHead + (n + 3) / 4 * 4;
    if (padded > rest.size()) return core::Fail(ErrBadPadding);
    rest = rest.subspan(padded);
  }
  return m;
}

// An attribute that is present but empty gives the same empty span as one that is absent; Has
// tells them apart.
std::span<const uint8_t> Message::Attr(uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.Type == type) return a.Value;
  return {};
}

uint32_t Message::AttrUInt(uint16_t type) const {
  auto v = Attr(type);
  return v.size() == 4 ? core::U32(v) : 0;
}

bool Message::Has(uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.Type == type) return true;
  return false;
}

bool Message::Check(std::span<const uint8_t> key) const {
  // A message with no integrity, or one not 20 bytes long, never verifies.
  if (integrity_.size() != SHA1Len) return false;
  uint8_t length[2];
  core::PutU16(length, integrityLen_);
  // The HMAC input is the type bytes, then the saved length in place of the packet's own, then the
  // cookie, id and attributes up to the integrity.
  auto digest = hmacSHA1(key, {raw_.first(kLength), length, raw_.subspan(kTx)});
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(digest.data(), integrity_.data(), SHA1Len) == 0;
}

}  // namespace rtclib::stun
