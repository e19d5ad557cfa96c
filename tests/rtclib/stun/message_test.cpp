/*
 * Tests the STUN message parser, the integrity check and the text rendering against the RFC 5769
 * sample packets and against hand-built byte sequences. Parse turns bytes into a message whose
 * Attr, AttrUInt, Has, Attrs, Raw, Check and String results are asserted, while the writer
 * functions (newAttr, newIntegrity, pack, newXorAddrAttr) build inputs or are compared back
 * against the samples. Hand-built packets start from header(); tests that append with newAttr then
 * rewrite the length field at byte offset 2 to the size past the 20-byte header, so Parse sees a
 * consistent message.
 */
#include "rtclib/stun/message.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "rtclib/stun/errors.h"
#include "rtclib/stun/writer.h"
#include "vectors.h"

namespace rtclib::stun {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string text(std::span<const uint8_t> v) {
  return std::string(v.begin(), v.end());
}

// The key every sample's MESSAGE-INTEGRITY is checked against.
const Bytes kPassword = bytes(vectors::Password);

// Header of a request with transaction id 1..12 and the given attribute length.
Bytes header(uint16_t length) {
  // Bytes 0-1 are the Binding Request type, 2-3 the big-endian attribute length (header(10) gives
  // 0x00 0x0a), 4-7 the magic cookie; 12 transaction id bytes follow, for 20 in all.
  Bytes b{0x00, 0x01, uint8_t(length >> 8), uint8_t(length), 0x21, 0x12, 0xa4, 0x42};
  for (uint8_t i = 1; i <= 12; i++) b.push_back(i);
  return b;
}

TEST(StunRFC5769, SampleRequest) {
  Bytes packet = vectors::Request;
  auto m = Parse(packet);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Method, MethodBinding);
  EXPECT_EQ(m->Type, ClassRequest);
  // Tx spans bytes 4 to 20, so it holds the magic cookie as well as the 12-byte id.
  EXPECT_EQ(Bytes(m->Tx.begin(), m->Tx.end()), Bytes(packet.begin() + 4, packet.begin() + 20));
  EXPECT_EQ(text(m->Attr(AttrSoftware)), "STUN test client");
  EXPECT_EQ(text(m->Attr(AttrUsername)), "evtj:h6vY");
  EXPECT_EQ(m->AttrUInt(AttrPriority), 0x6e0001ffu);
  EXPECT_EQ(m->Attr(AttrIceControlled).size(), 8u);
  EXPECT_FALSE(m->Has(AttrFingerprint));
  EXPECT_TRUE(m->Check(kPassword));
  EXPECT_FALSE(m->Check(bytes("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_EQ(m->String(),
            "Binding Request TX=b7e7a701bc34d686fa87dfae [SOFTWARE=STUN test client PRIORITY=6e0001ff "
            "ICE-CONTROLLED=932ff9b151263b36 USERNAME=evtj:h6vY]");
  // Verification takes the shortened length field without writing it into the packet.
  EXPECT_EQ(packet, vectors::Request);
}

// The responses parse and verify, and our writers reproduce their XOR-MAPPED-ADDRESS.
TEST(StunRFC5769, SampleResponses) {
  struct Case {
    const char* name;
    const Bytes& packet;
    const char* mapped;
  } cases[] = {
      {"IPv4", vectors::ResponseIPv4, "192.0.2.1:32853"},
      {"IPv6", vectors::ResponseIPv6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.packet);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Method, MethodBinding);
    EXPECT_EQ(m->Type, ClassSuccess);
    EXPECT_EQ(text(m->Attr(AttrSoftware)), "test vector");
    EXPECT_TRUE(m->Check(kPassword));

    Bytes ours;
    // The writer emits a full attribute, so its 4-byte type and length header is skipped below to
    // compare only the value with the sample's.
    newXorAddrAttr(ours, m->Tx, AttrXorMappedAddress, c.mapped);
    auto value = m->Attr(AttrXorMappedAddress);
    EXPECT_EQ(Bytes(ours.begin() + 4, ours.end()), Bytes(value.begin(), value.end()));
  }
}

// Integrity and fingerprint written over each sample's bytes up to MESSAGE-INTEGRITY give the
// sample exactly, also behind other packets in the buffer.
TEST(StunRFC5769, WritersReproduceIntegrityAndFingerprint) {
  for (const Bytes* v : {&vectors::Request, &vectors::ResponseIPv4, &vectors::ResponseIPv6}) {
    auto m = Parse(*v);
    ASSERT_TRUE(m);
    Bytes buf{0xde, 0xad};
    buf.insert(buf.end(), m->Raw().begin(), m->Raw().end());
    // Offset 2 tells pack where the message starts, so the length field and both digests cover
    // only the message and not the two bytes in front of it.
    pack(buf, kPassword, 2);
    EXPECT_EQ(Bytes(buf.begin() + 2, buf.end()), *v);
  }
}

TEST(StunParse, Errors) {
  auto withAttrs = [](uint16_t length, Bytes attrs) {
    Bytes b = header(length);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes packet;
    // Errors are compared by equality, so each case must fail with exactly this error and not
    // merely fail.
    core::Error want;
  } cases[] = {
      {"19 bytes", Bytes(19, 0), ErrUnexpectedEnd},
      {"length beyond the packet", withAttrs(8, {0x00, 0x06, 0x00, 0x01}), ErrUnexpectedPayloadEnd},
      {"value beyond the length", withAttrs(8, {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}),
       ErrBadAttribute},
      // 5 value bytes occupy 12 on the wire; the message ends after 9 of them.
      {"padding cut", withAttrs(9, {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}), ErrBadPadding},
      {"second attribute cut", withAttrs(12, {0x00, 0x25, 0x00, 0x00, 0x00, 0x24, 0x00, 0x04, 0, 0, 0}),
       ErrUnexpectedPayloadEnd},
      // A packet is one message: bytes behind its length are not ignored.
      {"bytes behind the length", withAttrs(4, {0x00, 0x25, 0x00, 0x00, 0x00, 0x06, 0x00, 0x10}),
       ErrTrailingBytes},
      {"RFC 3489 message without the cookie",
       [&] {
         Bytes b = withAttrs(4, {0x00, 0x25, 0x00, 0x00});
         // XOR with 0xFF turns the cookie's first byte 0x21 into 0xDE, so the cookie no longer
         // matches.
         b[4] ^= 0xFF;
         return b;
       }(),
       ErrNoMagicCookie},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.packet);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.want) << c.name;
  }
}

TEST(StunParse, Boundaries) {
  // Fewer than 4 trailing bytes end the walk.
  Bytes b = header(10);
  // The length declares 10 bytes: one 8-byte PRIORITY attribute plus two stray bytes too short for
  // another attribute header.
  b.insert(b.end(), {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 7, 0xAA, 0xBB});
  auto m = Parse(b);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Attrs().size(), 1u);
  EXPECT_EQ(m->AttrUInt(AttrPriority), 7u);
  // 20 header bytes plus the 10 declared ones; Raw keeps the stray bytes although no attribute was
  // read from them.
  EXPECT_EQ(m->Raw().size(), 30u);

  // The first attribute of a type wins; values that are not 4 bytes read as 0.
  Bytes d = header(16);
  // The first PRIORITY has a 2-byte value padded to 4 on the wire; the second holds a proper
  // 4-byte value 8 that is never reached.
  d.insert(d.end(), {0x00, 0x24, 0x00, 0x02, 0, 9, 0, 0, 0x00, 0x24, 0x00, 0x04, 0, 0, 0, 8});
  m = Parse(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Attr(AttrPriority).size(), 2u);
  EXPECT_EQ(m->AttrUInt(AttrPriority), 0u);
  // An absent attribute also reads as 0 and as an empty span.
  EXPECT_EQ(m->AttrUInt(AttrUsername), 0u);
  EXPECT_TRUE(m->Attr(AttrUsername).empty());
}

// Anything behind MESSAGE-INTEGRITY is left unread; a digest of the wrong size never verifies.
TEST(StunMessage, Check) {
  Bytes signedMsg = header(0);
  newAttr(signedMsg, AttrUsername, bytes("a:b"));
  // Unlike newAttr, this call is followed by no length rewrite before parsing.
  newIntegrity(signedMsg, 0, kPassword);
  Bytes trailing = signedMsg;
  newAttr(trailing, AttrSoftware, bytes("behind"));
  core::PutU16(std::span(trailing).subspan(2), uint16_t(trailing.size() - 20));
  Bytes shortDigest = header(0);
  newAttr(shortDigest, AttrUsername, bytes("a:b"));
  newAttr(shortDigest, AttrMessageIntegrity, Bytes(19, 0));
  core::PutU16(std::span(shortDigest).subspan(2), uint16_t(shortDigest.size() - 20));
  Bytes unsignedMsg = header(0);
  newAttr(unsignedMsg, AttrUsername, bytes("a:b"));
  core::PutU16(std::span(unsignedMsg).subspan(2), uint16_t(unsignedMsg.size() - 20));
  Bytes tampered = signedMsg;
  // Byte 24 is the first value byte of USERNAME (20 header bytes plus its 4-byte attribute
  // header).
  tampered[24] ^= 1;

  struct Case {
    const char* name;
    const Bytes& packet;
    Bytes key;
    bool want;
  } cases[] = {
      {"signed", signedMsg, kPassword, true},
      {"attribute behind the digest", trailing, kPassword, true},
      {"other key", signedMsg, bytes("other"), false},
      {"no integrity", unsignedMsg, kPassword, false},
      {"19-byte digest", shortDigest, kPassword, false},
      {"tampered", tampered, kPassword, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.packet);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Check(c.key), c.want);
    // Every case lists only USERNAME: neither MESSAGE-INTEGRITY nor anything after it appears in
    // Attrs.
    EXPECT_EQ(m->Attrs().size(), 1u);
  }
}

TEST(StunMessage, String) {
  Bytes b = header(0);
  newAttr(b, AttrUseCandidate, {});
  newAttr(b, AttrUsername, bytes("a\nb"));
  newAttr(b, 0xABCD, Bytes{1, 2});
  // An unknown type such as 0xABCD prints as its hex number with a hex value; ERROR-CODE prints
  // its raw value bytes in hex.
  newAttr(b, AttrErrorCode, Bytes{0, 0, 4, 1});
  core::PutU16(std::span(b).subspan(2), uint16_t(b.size() - 20));
  struct Case {
    const char* name;
    uint16_t type;
    std::string want;
  } cases[] = {
      {"binding indication", 0x0011, "Binding Indication"},
      {"allocate error", 0x0113, "Allocate Error"},
      {"channel bind response", 0x0109, "Channel Bind Response"},
      {"unknown method", 0x0002, "02 Request"},
  };
  for (const auto& c : cases) {
    // Overwrites only the 2-byte type at offset 0, keeping the attributes and transaction id, so
    // each case changes just the method and class in the rendering; method 0x002 has no name and
    // prints as its hex number.
    core::PutU16(b, c.type);
    auto m = Parse(b);
    ASSERT_TRUE(m);
    // A control byte in peer text must not break the log line.
    EXPECT_EQ(m->String(), c.want +
                               " TX=0102030405060708090a0b0c [USE-CANDIDATE USERNAME=a\\x0ab abcd=0102 "
                               "ERROR-CODE=00000401]")
        << c.name;
  }
}

}  // namespace
}  // namespace rtclib::stun
