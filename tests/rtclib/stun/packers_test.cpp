/*
 * Tests the STUN packers by inspecting the bytes they produce and by parsing those bytes back.
 * Binding requests, binding responses and error responses are each packed and then checked with
 * expectFramed and wireTypes. expectFramed checks the header length, the magic cookie and the
 * trailing FINGERPRINT CRC. wireTypes lists the attribute types in the order they appear on the
 * wire. Responses and errors are built from the parsed request in vectors::Request, so they share
 * its transaction bytes. The XOR address encoder is tested on its own, against one fixed
 * transaction, for each accepted address form and for the fallback.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/bytes.h"
#include "rtclib/stun/binding_request.h"
#include "rtclib/stun/binding_response.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/writer.h"
#include "vectors.h"

namespace rtclib::stun {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Attribute types in wire order, FINGERPRINT and MESSAGE-INTEGRITY included.
std::vector<uint16_t> wireTypes(std::span<const uint8_t> msg) {
  std::vector<uint16_t> out;
  // Walks the attribute list from the end of the fixed header and stops when fewer than four bytes
  // remain for a type/length pair, so a truncated tail is ignored rather than read past.
  for (size_t i = HeaderLen; i + 4 <= msg.size();) {
    out.push_back(core::U16(msg.subspan(i)));
    // Skips the 4-byte type/length header and then the value padded up to a multiple of four. A
    // length of 5 advances 4 + 8 = 12 bytes, and a length of 8 advances exactly 12 too.
    i += 4 + (core::U16(msg.subspan(i + 2)) + 3) / 4 * 4;
  }
  return out;
}

// The message is whole, its length covers FINGERPRINT, and FINGERPRINT is the RFC 5389 CRC.
void expectFramed(std::span<const uint8_t> msg) {
  // FINGERPRINT is a 4-byte attribute header plus a 4-byte CRC, so a framed message needs at least
  // the header and 8 more bytes; the assertion stops the offsets below from running before the
  // start.
  ASSERT_GE(msg.size(), HeaderLen + 8);
  // The length field counts every byte after the fixed header, FINGERPRINT included, so it must
  // equal the whole size minus HeaderLen.
  EXPECT_EQ(core::U16(msg.subspan(2)), msg.size() - HeaderLen);
  EXPECT_EQ(core::U32(msg.subspan(4)), MagicCookie);
  // The CRC covers every byte before the FINGERPRINT attribute, with the header's length already
  // counting FINGERPRINT. The stored value is that CRC XORed with FingerprintXOR.
  uint32_t crc = uint32_t(crc32(0, msg.data(), uInt(msg.size() - 8)));
  EXPECT_EQ(core::U16(msg.subspan(msg.size() - 8)), AttrFingerprint);
  EXPECT_EQ(core::U32(msg.subspan(msg.size() - 4)), crc ^ FingerprintXOR);
}

TEST(StunBindingRequest, Layout) {
  struct Case {
    const char* name;
    bool controlled;
    Bytes key;
    std::vector<uint16_t> want;
  } cases[] = {
      {"controlled with key",
       true,
       bytes("pw"),
       {AttrUsername, AttrIceControlled, AttrPriority, AttrMessageIntegrity, AttrFingerprint}},
      {"controlling with key",
       false,
       bytes("pw"),
       {AttrUsername, AttrIceControlling, AttrUseCandidate, AttrPriority, AttrMessageIntegrity,
        AttrFingerprint}},
      {"no key", true, {}, {AttrUsername, AttrIceControlled, AttrPriority, AttrFingerprint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind another packet: every length and digest is taken from the message's own start.
    Bytes buf{1, 2, 3};
    // Every case uses the same username, DefaultPriority and the password "pw" when keyed; only
    // the role and the presence of a key change the attribute list.
    BindingRequest r{bytes("remote:local"), DefaultPriority, c.controlled, c.key, {}, {}};
    r.Pack(buf);
    // Pack appends after the three stray bytes, so the message under test starts at offset 3 of
    // buf.
    auto msg = std::span<const uint8_t>(buf).subspan(3);
    expectFramed(msg);
    EXPECT_EQ(wireTypes(msg), c.want);
    EXPECT_EQ(core::U16(msg), 0x0001);

    auto m = Parse(msg);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->Attr(AttrUsername).begin(), m->Attr(AttrUsername).end()), "remote:local");
    // Parsing must recover the exact priority that DefaultPriority packed, as a 32-bit value.
    EXPECT_EQ(m->AttrUInt(AttrPriority), 2105524479u);
    EXPECT_EQ(m->Has(AttrUseCandidate), !c.controlled) << "only the controlling side nominates";
    // Whichever role attribute is present holds an 8-byte value, the tie-breaker that
    // FreshRandomFields expects to change between messages.
    EXPECT_EQ(m->Attr(c.controlled ? AttrIceControlled : AttrIceControlling).size(), 8u);
    // Checking with the right password succeeds only when the request was packed with a key;
    // without one there is no MESSAGE-INTEGRITY to verify.
    EXPECT_EQ(m->Check(bytes("pw")), !c.key.empty());
  }
}

// Transaction ids and tie-breakers are fresh for every message.
TEST(StunBindingRequest, FreshRandomFields) {
  BindingRequest r{bytes("a:b"), 1, true, {}, {}, {}};
  Bytes one, two;
  // The same BindingRequest object is packed twice, so any difference between the two messages
  // comes from values drawn inside Pack.
  r.Pack(one);
  r.Pack(two);
  auto a = Parse(one), b = Parse(two);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Tx, b->Tx);
  EXPECT_EQ(a->Tx[0], 0x21);
  EXPECT_NE(Bytes(a->Attr(AttrIceControlled).begin(), a->Attr(AttrIceControlled).end()),
            Bytes(b->Attr(AttrIceControlled).begin(), b->Attr(AttrIceControlled).end()));
}

TEST(StunBindingResponse, AnswersTheRequest) {
  auto req = Parse(vectors::Request);
  ASSERT_TRUE(req);
  Bytes buf;
  // The response is built from the parsed request, a text address and the key; the address becomes
  // XOR-MAPPED-ADDRESS, and the key yields MESSAGE-INTEGRITY before FINGERPRINT.
  BindingResponse{*req, "192.0.2.1:32853", bytes("pw")}.Pack(buf);
  expectFramed(buf);
  EXPECT_EQ(core::U16(buf), 0x0101);
  // Bytes 4 to 20, the cookie and the transaction id, are copied unchanged from the request so the
  // response matches its transaction.
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 20),
            Bytes(vectors::Request.begin() + 4, vectors::Request.begin() + 20));
  EXPECT_EQ(wireTypes(buf),
            (std::vector<uint16_t>{AttrXorMappedAddress, AttrMessageIntegrity, AttrFingerprint}));
  auto m = Parse(buf);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Check(bytes("pw")));
  // This is the same value as the first case of StunXorAddress.Forms, because both use the request
  // vector's transaction bytes and the same address.
  EXPECT_EQ(Bytes(m->Attr(AttrXorMappedAddress).begin(), m->Attr(AttrXorMappedAddress).end()),
            (Bytes{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));
}

TEST(StunError, Unauthorized) {
  auto req = Parse(vectors::Request);
  ASSERT_TRUE(req);
  Bytes buf;
  // With an empty key the error carries no MESSAGE-INTEGRITY, only ERROR-CODE and FINGERPRINT.
  Error{*req, 401, {}}.Pack(buf);
  expectFramed(buf);
  EXPECT_EQ(core::U16(buf), 0x0111);
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 20),
            Bytes(vectors::Request.begin() + 4, vectors::Request.begin() + 20));
  EXPECT_EQ(wireTypes(buf), (std::vector<uint16_t>{AttrErrorCode, AttrFingerprint}));
  // The ERROR-CODE value starts at offset 24, after the 20-byte header and its own 4-byte
  // attribute header. It holds two zero bytes, then 401 split into hundreds 4 and remainder 1.
  EXPECT_EQ(Bytes(buf.begin() + 24, buf.begin() + 28), (Bytes{0, 0, 4, 1}));
}

TEST(StunXorAddress, Forms) {
  Tx tx{};
  // Tx takes the 16 bytes after the type and length fields of the request, the cookie and
  // transaction id together, as the XOR encoding needs.
  std::copy_n(vectors::Request.begin() + 4, 16, tx.begin());
  struct Case {
    const char* address;
    Bytes want;  // the attribute's value
  } cases[] = {
      {"192.0.2.1:32853", {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}},
      {"192.0.2.1", {0x00, 0x01, 0x21, 0x12, 0xE1, 0x12, 0xA6, 0x43}},
      {"[::ffff:192.0.2.1]:32853", {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}},
      {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
        0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}},
      {"2001:db8:1234:5678:11:2233:4455:6677", {0x00, 0x02, 0x21, 0x12, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
                                                0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}},
      {"[fe80::1%eth0]:1", {0x00, 0x02, 0x21, 0x13, 0xdf, 0x92, 0xa4, 0x42, 0xb7, 0xe7,
                            0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xaf}},
      // Anything else maps to 0.0.0.0 port 0.
      {"pipe", {0x00, 0x01, 0x21, 0x12, 0x21, 0x12, 0xa4, 0x42}},
      {"example.org:80", {0x00, 0x01, 0x21, 0x12, 0x21, 0x12, 0xa4, 0x42}},
      {"192.0.2.1:65536", {0x00, 0x01, 0x21, 0x12, 0x21, 0x12, 0xa4, 0x42}},
      {"", {0x00, 0x01, 0x21, 0x12, 0x21, 0x12, 0xa4, 0x42}},
  };
  for (const auto& c : cases) {
    Bytes buf;
    // Each call writes one whole attribute into an empty buffer, so the type sits at offset 0, the
    // length at offset 2 and the value from offset 4.
    newXorAddrAttr(buf, tx, AttrXorMappedAddress, c.address);
    ASSERT_EQ(core::U16(buf), AttrXorMappedAddress) << c.address;
    // The length field must match the value's size: 8 bytes for the IPv4 family, IPv4-mapped IPv6
    // included, and 20 for IPv6.
    EXPECT_EQ(core::U16(std::span(buf).subspan(2)), c.want.size()) << c.address;
    EXPECT_EQ(Bytes(buf.begin() + 4, buf.end()), c.want) << c.address;
  }
}

}  // namespace
}  // namespace rtclib::stun
