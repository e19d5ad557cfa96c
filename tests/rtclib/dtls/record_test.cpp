/*
 * Checks the DTLS record and handshake layer against hand-built bytes. It covers splitting
 * datagrams into records, handshake framing and length limits, and ClientHello parsing. It also
 * covers the server messages' byte layout, a Conn's answer to malformed and valid ClientHellos,
 * and block-cipher record protection with its padding and MAC checks. Small builders let each case
 * break exactly one field. Sink stands in for the network by counting datagrams, and Protected
 * holds the sealing and opening ends of one direction.
 */
#include "rtclib/dtls/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <optional>

#include "core/bytes.h"
#include "rtclib/dtls/conn.h"
#include "rtclib/dtls/errors.h"
#include "rtclib/dtls/handshake.h"
#include "rtclib/dtls/keying.h"

namespace rtclib::dtls {
namespace {

// Builds a plaintext record, since no CS is set: Pack writes the 13-byte header, then the payload.
Bytes record(uint8_t type, uint16_t epoch, uint64_t seq, const Bytes& payload) {
  Bytes b;
  Record r;
  r.Type = type;
  r.Epoch = epoch;
  r.Seq = seq;
  r.Payload = payload;
  r.Pack(b);
  return b;
}

// ParseRecords drops a tail shorter than a header but refuses a record whose length runs past the
// data. Len is header plus payload, so 13 + 3 = 16, and the 48-bit sequence number round-trips.
TEST(ParseRecords, SplitsAndRefuses) {
  Bytes two = record(kTypeHandshake, 0, 1, {1, 2, 3});
  Bytes second = record(kTypeChangeCipherSpec, 1, 0x0000BBCCDDEEFF11, {1});
  two.insert(two.end(), second.begin(), second.end());
  two.insert(two.end(), {9, 9, 9, 9, 9});  // stray bytes, fewer than a header
  auto rs = ParseRecords(two);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ((*rs)[0].Type, kTypeHandshake);
  EXPECT_EQ((*rs)[0].Vers, kVersion12);
  EXPECT_EQ(Bytes((*rs)[0].Payload.begin(), (*rs)[0].Payload.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ((*rs)[0].Len(), 16u);
  EXPECT_EQ((*rs)[1].Epoch, 1);
  EXPECT_EQ((*rs)[1].Seq, 0xBBCCDDEEFF11u);

  struct Case {
    const char* name;
    Bytes b;
    core::Error want;
  } cases[] = {
      {"length field past the end",
       [] {
         auto b = record(kTypeHandshake, 0, 0, {1, 2, 3});
         b.pop_back();
         return b;
       }(),
       ErrIncorrectRecordLength},
      {"second record cut",
       [&] {
         // Cutting 6 bytes removes the 5 stray bytes and the only byte of the second record's
         // payload.
         auto b = two;
         b.resize(two.size() - 6);
         return b;
       }(),
       ErrIncorrectRecordLength},
  };
  for (auto& c : cases) EXPECT_EQ(ParseRecords(c.b).error(), c.want) << c.name;
  Bytes cut = record(kTypeHandshake, 0, 0, {1, 2});
  // parseRecord answers ErrInvalidRecord both for 12 bytes, short of a header, and for 14 bytes,
  // one payload byte short.
  EXPECT_EQ(parseRecord(std::span<uint8_t>(cut).first(12)).error(), ErrInvalidRecord);
  EXPECT_EQ(parseRecord(std::span<uint8_t>(cut).first(14)).error(), ErrInvalidRecord);
  Bytes none;
  // No bytes give an empty list rather than an error.
  EXPECT_TRUE(ParseRecords(none)->empty());
}

// The 12-byte header holds the type, body length 12, message sequence 5, a zero offset and
// fragment length 12. parseHandshake compares the declared length with the bytes present. It
// refuses 65537 even when all of those bytes are there.
TEST(ParseHandshake, Lengths) {
  auto framed = frameHandshake(kFinished, 5, Bytes(12, 7));
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 12), (Bytes{20, 0, 0, 12, 0, 5, 0, 0, 0, 0, 0, 12}));
  auto m = parseHandshake(framed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFinished);
  EXPECT_EQ(m->MessageSeq, 5);
  EXPECT_EQ(m->Payload.size(), 12u);
  EXPECT_EQ(m->String(), "finishedMsg: [verifyData=070707070707070707070707]");

  EXPECT_EQ(parseHandshake(std::span<const uint8_t>(framed).first(11)).error().Text(),
            "dtls: incorrect message length 11 (expected 12)");
  EXPECT_EQ(parseHandshake(std::span<const uint8_t>(framed).first(20)).error().Text(),
            "dtls: incorrect message length 8 (expected 12)");
  Bytes huge = frameHandshake(kCertificate, 0, {});
  // Overwrites only the 3-byte length field after the type byte.
  core::PutU24(std::span<uint8_t>(huge).subspan(1), 65537);
  huge.resize(12 + 65537);
  EXPECT_EQ(parseHandshake(huge).error().Text(), "dtls: incorrect message length 65537 (expected 65537)");
}

// A ClientHello body with the given suites and extension block (nullopt: none at all).
Bytes clientHello(std::vector<uint16_t> suites, std::optional<Bytes> exts) {
  Bytes b{0xFE, 0xFD};
  b.insert(b.end(), 32, 0xAB);  // random
  b.push_back(0);               // session id
  b.push_back(0);               // cookie
  core::AppendU16(b, uint16_t(2 * suites.size()));
  for (auto s : suites) core::AppendU16(b, s);
  b.insert(b.end(), {1, 0});  // compression: null
  if (exts) {
    core::AppendU16(b, uint16_t(exts->size()));
    b.insert(b.end(), exts->begin(), exts->end());
  }
  return b;
}

// Builds one extension as a 2-byte type, a 2-byte length, then the data.
Bytes ext(uint16_t type, Bytes data) {
  Bytes b;
  core::AppendU16(b, type);
  core::AppendU16(b, uint16_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A missing extension block is refused, while an empty one is accepted. use_srtp lists must hold
// whole 2-byte profiles and fit their data. An empty renegotiation_info or the signalling suite
// sets SecureRenegotiation. In "extension past the block", the lone extension declares 9 bytes of
// data with only 5 left.
TEST(ParseClientHello, Table) {
  const Bytes srtp = ext(kExtUseSRTP, {0, 4, 0, 7, 0, 1, 0});  // profiles 7 and 1, empty MKI
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    std::vector<uint16_t> profiles = {};
    bool secureRenegotiation = false;
  } cases[] = {
      {"use_srtp and an unknown extension",
       clientHello({0xC009, 0xC02B}, ext(10, {0, 2, 0, 23}) + srtp),
       true,
       {7, 1}},
      {"no extensions at all", clientHello({0xC009}, std::nullopt), false},
      {"empty extension block", clientHello({0xC009}, Bytes{}), true, {}},
      {"use_srtp list length 3", clientHello({0xC009}, ext(kExtUseSRTP, {0, 3, 0, 1, 0, 0})), false},
      {"use_srtp list past its data", clientHello({0xC009}, ext(kExtUseSRTP, {0, 4, 0, 1, 0})), false},
      {"use_srtp of 1 byte", clientHello({0xC009}, ext(kExtUseSRTP, {0})), false},
      {"extension past the block", clientHello({0xC009}, Bytes{0, 14, 0, 9, 0, 2, 0, 1, 0}), false},
      {"bytes behind the extensions", clientHello({0xC009}, srtp) + Bytes{0}, false},
      {"renegotiation_info, empty",
       clientHello({0xC009}, srtp + ext(kExtRenegotiationInfo, {0})),
       true,
       {7, 1},
       true},
      {"renegotiation_info of a renegotiation",
       clientHello({0xC009}, srtp + ext(kExtRenegotiationInfo, {1, 5})), false},
      {"signalling suite", clientHello({0xC009, 0x00FF}, srtp), true, {7, 1}, true},
      {"41 bytes", Bytes(41, 0), false},
      {"session id of 33",
       [&] {
         auto b = clientHello({0xC009}, srtp);
         // Offset 34 is the session id length, after 2 version and 32 random bytes.
         b[34] = 33;
         return b;
       }(),
       false},
      {"odd suites length",
       [&] {
         auto b = clientHello({0xC009}, srtp);
         // Offset 37 is the low byte of the cipher suites length, after the empty session id and
         // cookie. An odd length cannot hold whole 2-byte suites.
         b[37] = 3;
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto m = ParseClientHello(c.body);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->ProtectionProfiles, c.profiles) << c.name;
    EXPECT_EQ(m->SecureRenegotiation, c.secureRenegotiation) << c.name;
    EXPECT_EQ(m->Vers, kVersion12);
    EXPECT_EQ(m->Random.size(), 32u);
  }
  auto m = ParseClientHello(cases[0].body);
  EXPECT_EQ(m->CipherSuites, (std::vector<uint16_t>{0xC009, 0xC02B}));
  EXPECT_EQ(m->String(),
            "clientHelloMsg: [vers=1.2 random="
            "abababababababababababababababababababababababababababababababab sessionId= cookie= "
            "cipherSuites=[c009 c02b] compressionMethods=00 protectionProfiles=[7 1]]");
}

// The first 34 bytes are version and random, and the tables pin every byte after them.
TEST(ServerMessages, Layout) {
  serverHelloMsg sh;
  sh.Random.fill(0xCD);
  auto plain = sh.marshal();
  ASSERT_EQ(plain.size(), 49u);
  EXPECT_EQ(Bytes(plain.begin() + 34, plain.end()),
            (Bytes{0, 0xC0, 0x09, 0, 0, 9, 0x00, 0x0E, 0x00, 0x05, 0x00, 0x02, 0x00, 0x01, 0x00}))
      << "no session id, suite C009, no compression, use_srtp with profile 1 and no MKI";
  // OpenSSL clients refuse servers that do not answer their RFC 5746 signal.
  sh.SecureRenegotiation = true;
  auto secure = sh.marshal();
  ASSERT_EQ(secure.size(), 54u);
  EXPECT_EQ(Bytes(secure.begin() + 38, secure.end()), (Bytes{0, 14, 0x00, 0x0E, 0x00, 0x05, 0x00, 0x02, 0x00,
                                                             0x01, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00}));

  EXPECT_EQ(certificateRequestMsg{}.marshal(), (Bytes{2, 64, 1, 0, 4, 0x04, 0x01, 0x04, 0x03, 0, 0}));
  // Each certificate carries a 3-byte length inside a 3-byte list length, so the list is 3 + 3 + 3
  // + 1 = 10 bytes. A certificate claiming 3 bytes with 2 left is refused, and an empty list
  // parses to no certificates.
  certificateMsg cm{{{1, 2, 3}, {4}}};
  auto body = cm.marshal();
  EXPECT_EQ(body, (Bytes{0, 0, 10, 0, 0, 3, 1, 2, 3, 0, 0, 1, 4}));
  EXPECT_EQ(parseCertificate(body)->Certificates, cm.Certificates);
  EXPECT_EQ(parseCertificate(Bytes{0, 0, 4, 0, 0, 3, 1, 2}).error(), ErrIncorrectCertificate);
  EXPECT_EQ(parseCertificate(Bytes{0, 0, 0})->Certificates.size(), 0u);
}

// Counts the datagrams a server sends.
class Sink : public opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("unused"); }
  std::string RemoteAddr() const override { return ""; }
  // Adds one per packer, and each packer is one datagram.
  core::Status Send(const opt::PackFuncs& p) override {
    sent += p.size();
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("unused"); }
  size_t sent = 0;
};

// A refused ClientHello leaves the Conn in kWaitClientHello and sends nothing. A valid one
// followed by 5 stray bytes is still served, reaching kFlightSent after five packed datagrams.
TEST(ConnHello, MalformedRefusedAndStrayBytesIgnored) {
  const Bytes srtp = ext(kExtUseSRTP, {0, 2, 0, 1, 0});
  struct Case {
    const char* name;
    Bytes body;
  } refused[] = {
      {"no extensions", clientHello({0xC009}, std::nullopt)},
      {"use_srtp list length 3", clientHello({0xC009}, ext(kExtUseSRTP, {0, 3, 0, 1, 0, 0}))},
  };
  for (const auto& c : refused) {
    Sink sink;
    Conn conn;
    conn.SetConn(&sink);
    Bytes d = record(kTypeHandshake, 0, 0, frameHandshake(kClientHello, 0, c.body));
    EXPECT_EQ(conn.ServePacket(d).error(), ErrIncorrectClientHello) << c.name;
    EXPECT_EQ(conn.State(), kWaitClientHello) << c.name;
    EXPECT_EQ(sink.sent, 0u) << c.name;
  }
  Sink sink;
  Conn conn;
  conn.SetConn(&sink);
  Bytes d = record(kTypeHandshake, 0, 0, frameHandshake(kClientHello, 0, clientHello({0xC009}, srtp)));
  d.insert(d.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(conn.ServePacket(d));
  EXPECT_EQ(conn.State(), kFlightSent);
  EXPECT_EQ(sink.sent, 5u);
}

// Two ends of one direction of the record layer.
struct Protected {
  Bytes key = Bytes(16, 0x11), macKey = Bytes(20, 0x22);
  cipherSpec writer{key, macKey, false}, reader{key, macKey, true};

  Bytes seal(const Bytes& plain, uint16_t epoch = 1, uint64_t seq = 3) {
    Bytes b;
    Record r;
    r.Type = kTypeHandshake;
    r.Epoch = epoch;
    r.Seq = seq;
    r.Payload = plain;
    // The no-op deleter leaves writer owned by Protected, and the record only borrows it while
    // Pack encrypts.
    r.CS = std::shared_ptr<cipherSpec>(&writer, [](cipherSpec*) {});
    r.Pack(b);
    return b;
  }
};

// For each length 0..33, the fragment is a 16-byte IV plus data, a 20-byte MAC and 1 to 16 padding
// bytes in whole blocks. So 12 bytes give 16 + 48 = 64. decrypt works in place: it returns the
// plaintext length, leaves the plaintext right after the header and rewrites the length field.
TEST(CipherSpec, RoundTripsEveryPaddingLength) {
  Protected p;
  for (size_t n = 0; n <= 33; n++) {
    Bytes plain(n, uint8_t(n));
    auto wire = p.seal(plain);
    size_t frag = wire.size() - kRecordHeaderLen;
    EXPECT_EQ(frag % 16, 0u) << n;
    EXPECT_EQ(frag, 16 + (n + 20) / 16 * 16 + 16) << n << ": IV, then data, MAC and 1..16 padding bytes";
    EXPECT_EQ(core::U16(std::span<const uint8_t>(wire).subspan(11)), frag) << n;
    auto got = p.reader.decrypt(wire);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, n);
    EXPECT_EQ(Bytes(wire.begin() + 13, wire.begin() + 13 + long(n)), plain) << n;
    EXPECT_EQ(core::U16(std::span<const uint8_t>(wire).subspan(11)), n) << n << ": length rewritten";
  }
}

// Changing the ciphertext, IV, sequence number, type or length must give ErrRecordMAC. Both odd
// fragment sizes get ErrRecordBlockSize, including 32 bytes although it is a multiple of 16.
TEST(CipherSpec, RefusesTamperedRecords) {
  Protected p;
  Bytes plain(20, 0x5A);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> tamper;
    core::Error want;
  } cases[] = {
      {"a flipped ciphertext bit", [](Bytes& w) { w[13 + 16 + 3] ^= 0x10; }, ErrRecordMAC},
      {"a flipped IV bit", [](Bytes& w) { w[13] ^= 1; }, ErrRecordMAC},
      {"another sequence number", [](Bytes& w) { w[10] ^= 1; }, ErrRecordMAC},
      {"another type", [](Bytes& w) { w[0] = kTypeApplicationData; }, ErrRecordMAC},
      {"last block dropped",
       [](Bytes& w) {
         w.resize(w.size() - 16);
         // Rewrites the length field to match, so only the MAC can notice.
         core::PutU16(std::span<uint8_t>(w).subspan(11), uint16_t(w.size() - 13));
       },
       ErrRecordMAC},
      {"40-byte fragment", [](Bytes& w) { w.resize(13 + 40); }, ErrRecordBlockSize},
      {"32-byte fragment", [](Bytes& w) { w.resize(13 + 32); }, ErrRecordBlockSize},
  };
  for (const auto& c : cases) {
    auto wire = p.seal(plain);
    c.tamper(wire);
    auto got = p.reader.decrypt(wire);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // Padding that disagrees with its length byte is refused even under a MAC that matches:
  // 11 bytes, their MAC, and a last byte of 1 that claims a second padding byte.
  Bytes wire{kTypeHandshake, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 3, 0, 48};
  Bytes iv(16, 0x33), eleven(11, 0x44);
  // The MAC covers epoch and sequence as on the wire, then type, version and a plaintext length of
  // 11, then the 11 bytes.
  Bytes macInput(wire.begin() + 3, wire.begin() + 11);
  macInput.insert(macInput.end(), {kTypeHandshake, 0xFE, 0xFD, 0, 11});
  macInput.insert(macInput.end(), eleven.begin(), eleven.end());
  Bytes inner = eleven;
  inner.resize(11 + 20);
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), p.macKey.data(), 20, macInput.data(), macInput.size(), inner.data() + 11, &macLen);
  ASSERT_NE(inner[30], 1) << "the byte in front of the length byte must not pass as padding";
  inner.push_back(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  Bytes ct(32);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, p.key.data(), iv.data()), 1);
  // No cipher padding is added, since the 11 bytes, the 20-byte MAC and the length byte already
  // fill exactly two blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &outl, inner.data(), 32), 1);
  EVP_CIPHER_CTX_free(ctx);
  wire.insert(wire.end(), iv.begin(), iv.end());
  wire.insert(wire.end(), ct.begin(), ct.end());
  // Bad padding is reported with the same error as a bad MAC.
  EXPECT_EQ(p.reader.decrypt(wire).error(), ErrRecordMAC);
}

// A handshake record shows its message, and an alert shows its payload as hex, so {2, 40} prints
// as 0228. An unparsable handshake payload prints its error instead. An unknown type with an
// altered version byte prints an empty vers.
TEST(RecordString, Forms) {
  Bytes hs = record(kTypeHandshake, 0, 2, frameHandshake(kServerHelloDone, 4, {}));
  EXPECT_EQ(parseRecord(hs)->String(), "Record type=Handshake vers=1.2 epoch=0 seq=2 serverHelloDone: []");
  Bytes alert = record(kTypeAlert, 1, 0, {2, 40});
  EXPECT_EQ(parseRecord(alert)->String(), "Record type=Alert: 0228 vers=1.2 epoch=1 seq=0 ");
  Bytes bad = record(kTypeHandshake, 0, 0, {1, 2});
  EXPECT_EQ(parseRecord(bad)->String(),
            "error parse handshake: dtls: incorrect message length 2 (expected 12)");
  Bytes other = record(99, 0, 0, {});
  other[1] = 0x03;
  EXPECT_EQ(parseRecord(other)->String(), "Record type=unknown record type (99) vers= epoch=0 seq=0 ");
}

}  // namespace
}  // namespace rtclib::dtls
