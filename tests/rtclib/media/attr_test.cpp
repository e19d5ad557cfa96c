/*
 * Checks the SDP attribute helpers: ParseCandidateAttr and ParseCryptoAttr against good and bad
 * values, String writing parsed values back, and GetAttr searching from the session to its media
 * sections. Tables pair each input with the expected fields or the exact error text, so a change
 * in checking order or wording fails under a named case. Parse results behave as expected-like
 * values, read with bool, -> and error().
 */
#include "rtclib/media/attr.h"

#include <gtest/gtest.h>

#include <numeric>

#include "rtclib/rtp/srtp.h"

namespace rtclib::media {
namespace {

TEST(CandidateAttr, Parse) {
  auto c = ParseCandidateAttr("1 1 tcp 2130706431 192.0.2.5 443 typ host tcptype passive");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Foundation, "1");
  EXPECT_EQ(c->Component, 1);
  EXPECT_EQ(c->Transport, "tcp");
  EXPECT_EQ(c->Priority, 2130706431u);
  EXPECT_EQ(c->Address, "192.0.2.5");
  EXPECT_EQ(c->Port, 443);
  EXPECT_EQ(c->Type, "host");
  EXPECT_EQ(c->TCPType, "passive");
  // String writes the transport in upper case, so "tcp" comes back as "TCP".
  EXPECT_EQ(c->String(), "1 1 TCP 2130706431 192.0.2.5 443 typ host tcptype passive");

  // Unknown pairs are skipped, a last unpaired field ignored, any white space separates.
  c = ParseCandidateAttr("1 1 udp 2113937151 192.0.2.5 3478 typ host generation 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Port, 3478);
  // The unknown generation pair is parsed past and not written back.
  EXPECT_EQ(c->String(), "1 1 UDP 2113937151 192.0.2.5 3478 typ host");
  // A tab and a double space both separate fields. raddr and rport are found on either side of an
  // unknown pair, and a trailing tcptype with no value is dropped, leaving TCPType empty.
  c = ParseCandidateAttr("abc\t2  udp 1 ::1 9 typ srflx raddr 10.0.0.1 generation 0 rport 5000 tcptype");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RAddress, "10.0.0.1");
  EXPECT_EQ(c->RPort, 5000);
  EXPECT_EQ(c->TCPType, "");
  EXPECT_EQ(c->String(), "abc 2 UDP 1 ::1 9 typ srflx raddr 10.0.0.1 rport 5000");
}

// The "component" case has component, priority and port all invalid; its error names "x", which
// shows the component is checked first.
TEST(CandidateAttr, Errors) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "bad candidate attribute"},
      {"seven fields", "1 1 tcp 1 192.0.2.5 443 typ", "bad candidate attribute"},
      {"no typ", "1 1 tcp 1 192.0.2.5 443 type host", "bad candidate attribute"},
      // Numbers are checked in the order component, priority, port.
      {"component", "1 x tcp y 192.0.2.5 z typ host", "invalid number: \"x\""},
      {"priority", "1 1 tcp y 192.0.2.5 z typ host", "invalid number: \"y\""},
      {"priority above 32 bits", "1 1 tcp 4294967296 192.0.2.5 443 typ host",
       "number out of range: \"4294967296\""},
      {"negative priority", "1 1 tcp -1 192.0.2.5 443 typ host", "invalid number: \"-1\""},
      {"port", "1 1 tcp 1 192.0.2.5 z typ host", "invalid number: \"z\""},
      {"port 65536", "1 1 tcp 1 192.0.2.5 65536 typ host", "number out of range: \"65536\""},
      {"rport", "1 1 tcp 1 192.0.2.5 443 typ srflx rport 1x", "invalid number: \"1x\""},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidateAttr(c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // 4294967295 (2^32 − 1) and 65535 are accepted, one below the rejected priority and port.
  EXPECT_TRUE(ParseCandidateAttr("1 1 tcp 4294967295 192.0.2.5 65535 typ host"));
}

// Key bytes 0 to 29 must encode to b64, which the cases below reuse as the inline key.
TEST(CryptoAttr, Parse) {
  std::vector<uint8_t> key(30);
  std::iota(key.begin(), key.end(), uint8_t(0));
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
  ASSERT_EQ(Base64(key), b64);
  struct Case {
    const char* name;
    std::string value;
    int tag;
    uint16_t profile;
    std::vector<uint8_t> master;
  };
  // Profile is 1 for the _80 suite and 2 for the _32 suite, and trailing session parameters are
  // ignored. With two inline keys the later one is kept; "AAE=" decodes to the bytes 0 and 1.
  const Case cases[] = {
      {"80", "1 AES_CM_128_HMAC_SHA1_80 inline:" + b64, 1, 1, key},
      {"32 with session parameters", "7 AES_CM_128_HMAC_SHA1_32 inline:" + b64 + " KDR=0", 7, 2, key},
      {"later inline wins", "0 AES_CM_128_HMAC_SHA1_80 inline:AAAA;inline:" + b64, 0, 1, key},
      {"no inline: empty master", "1 AES_CM_128_HMAC_SHA1_80 other", 1, 1, {}},
      {"padding", "1 AES_CM_128_HMAC_SHA1_80 inline:AAE=", 1, 1, {0, 1}},
  };
  for (const auto& c : cases) {
    auto got = ParseCryptoAttr(c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Tag, c.tag) << c.name;
    EXPECT_EQ(got->Profile, c.profile) << c.name;
    EXPECT_EQ(got->Master, c.master) << c.name;
  }
  EXPECT_EQ((CryptoAttr{3, 2, key}).String(), "3 AES_CM_128_HMAC_SHA1_32 inline:" + b64);
  // Profile 9 has no suite name, so String leaves an empty field between two spaces, followed by
  // an empty inline key.
  EXPECT_EQ((CryptoAttr{3, 9, {}}).String(), "3  inline:");
}

TEST(CryptoAttr, Errors) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
  struct Case {
    const char* name;
    std::string value;
    const char* want;
  };
  // A lifetime or key index after '|' is refused, as are a base64 length that is not a multiple of
  // four and bad padding. Suite names are compared case-sensitively.
  const Case cases[] = {
      {"lifetime", "1 AES_CM_128_HMAC_SHA1_80 inline:" + b64 + "|2^31", "bad crypto attribute"},
      {"key index", "1 AES_CM_128_HMAC_SHA1_80 inline:" + b64 + "|1:4", "bad crypto attribute"},
      {"two fields", "1 AES_CM_128_HMAC_SHA1_80", "bad crypto attribute"},
      {"bad base64 length", "1 AES_CM_128_HMAC_SHA1_80 inline:AAA", "bad crypto attribute"},
      {"bad base64 padding", "1 AES_CM_128_HMAC_SHA1_80 inline:A===", "bad crypto attribute"},
      {"tag not a number", "x AES_CM_128_HMAC_SHA1_80 inline:" + b64, "bad crypto tag"},
      {"negative tag", "-1 AES_CM_128_HMAC_SHA1_80 inline:" + b64, "bad crypto tag"},
      {"tag of ten digits", "1000000000 AES_CM_128_HMAC_SHA1_80 inline:" + b64, "bad crypto tag"},
      {"suite in lower case", "1 aes_cm_128_hmac_sha1_80 inline:" + b64, "unsupported crypto profile"},
      {"other suite", "1 AEAD_AES_128_GCM inline:" + b64, "unsupported crypto profile"},
  };
  for (const auto& c : cases) {
    auto got = ParseCryptoAttr(c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // A nine-digit tag is accepted; the ten-digit one above is not.
  EXPECT_TRUE(ParseCryptoAttr("999999999 AES_CM_128_HMAC_SHA1_80 inline:" + b64));
}

// GetAttr returns the first value found, checking session attributes before the media sections in
// order, and "" when no level has the name.
TEST(Attrs, GetAttrLooksAtSessionThenEachMedia) {
  Session s;
  s.Media.resize(2);
  s.Media[0].Attributes = {{"mid", "0"}};
  s.Media[1].Attributes = {{"ice-ufrag", "m1"}, {"candidate", "c1"}};
  EXPECT_EQ(GetAttr(s, "ice-ufrag"), "m1");
  EXPECT_EQ(GetAttr(s, "fingerprint"), "");
  s.Attributes = {{"ice-ufrag", "sess"}};
  // Once the session carries ice-ufrag, its value wins over the media section's.
  EXPECT_EQ(GetAttr(s, "ice-ufrag"), "sess");
}

}  // namespace
}  // namespace rtclib::media
