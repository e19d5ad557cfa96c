/*
 * Checks the DTLS 1.2 key schedule and the self-signed certificate against fixed answers. The TLS
 * 1.2 PRF is tested at several output lengths. One set of handshake values is carried through the
 * master secret, key block, Finished verify data and the SRTP exporter, each compared with
 * OpenSSL's TLS1-PRF results. The certificate tests parse NewCert's DER with OpenSSL and compare
 * the default certificate's fingerprint with the openssl command's.
 */
#include "rtclib/dtls/keying.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <regex>

#include "rtclib/dtls/certificate.h"
#include "support/process.h"

namespace rtclib::dtls {
namespace {

// Reads two hex digits per byte and ignores an odd last digit, so "0a1" gives {0x0a}.
Bytes hex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The P_SHA256 vector circulated for TLS 1.2 implementations (secret, "test label", seed), also
// what OpenSSL's TLS1-PRF gives for these inputs.
constexpr std::string_view kPRFOut =
    "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
    "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66";

// Writes into the first n bytes of a buffer one byte longer, prefilled with 0xEE. The seed goes in
// as two spans split after 5 bytes, which must act as the one seed. Each length must yield a
// prefix of the same 100-byte output.
TEST(PRF12, KnownAnswers) {
  Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  struct Case {
    size_t n;
    const char* name;
  } cases[] = {{100, "four blocks, the last cut"}, {33, "two blocks"}, {32, "one block"}, {1, "one byte"}};
  for (const auto& c : cases) {
    Bytes out(c.n + 1, 0xEE);
    prf12(std::span<uint8_t>(out).first(c.n), secret, "test label", std::span<const uint8_t>(seed).first(5),
          std::span<const uint8_t>(seed).subspan(5));
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), hex(kPRFOut.substr(0, 2 * c.n))) << c.name;
    EXPECT_EQ(out.back(), 0xEE) << c.name << ": nothing written past the end";
  }
  Bytes none;
  prf12(none, secret, "test label", seed, {});
  EXPECT_TRUE(none.empty());
}

// One set of handshake values run through OpenSSL's TLS1-PRF (openssl kdf) as the reference.
TEST(PRF12, MasterSecretKeyBlockFinishedAndExport) {
  Bytes pre = hex("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
  Bytes cr = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes sr = hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  auto master = masterFromPreMasterSecret(pre, cr, sr);
  EXPECT_EQ(master, hex("887276BB096A0BAE4F01B8E630A944C14FF82150210CE5AB96B598395FC84754E25E1237176D964A59CF"
                        "F19768802D09"));

  // The key block takes the randoms server first, the reverse of the master secret. Its 104 bytes
  // are 2 × (20 + 16 + 16), split in the order that joined rebuilds below.
  auto kb = keysFromMasterSecret(master, sr, cr, 20, 16, 16);
  Bytes block = hex(
      "6A36D28AA8FB5C4FA80DA782807C4E0473E00E0C342D99113556FDACE41BAAE4274A4B9F99C745EFB7DC4AAA8AFF4F8DDCAD40"
      "1B877AB7"
      "23EB23581E3E448C39A26F696E7C2A5F1CEE573E0704683FA7B32727456203F4A90C76AFB8330BCC23D3D6A291A1C42D34");
  ASSERT_EQ(block.size(), 104u);
  Bytes joined;
  for (const auto* part :
       {&kb.ClientMAC, &kb.ServerMAC, &kb.ClientKey, &kb.ServerKey, &kb.ClientIV, &kb.ServerIV})
    joined.insert(joined.end(), part->begin(), part->end());
  EXPECT_EQ(joined, block);
  EXPECT_EQ(kb.ClientMAC.size(), 20u);
  EXPECT_EQ(kb.ServerIV.size(), 16u);

  // finishedHash accumulates every Write, so two writes hash as the one transcript they form.
  // clientSum and serverSum derive 12-byte verify data from that hash and the master secret.
  finishedHash h;
  h.Write(text("trans"));
  h.Write(text("cript"));
  auto sum = h.Sum();
  EXPECT_EQ(Bytes(sum.begin(), sum.end()),
            hex("54e6289e14c7b0e7ad9acc2dfc4c1e3d027d0eef7f5c4c3fe7c292761d0e06a6"));
  auto c = h.clientSum(master), s = h.serverSum(master);
  EXPECT_EQ(Bytes(c.begin(), c.end()), hex("C067E880DF80954CEB7E8194"));
  EXPECT_EQ(Bytes(s.begin(), s.end()), hex("B430E42BF0AB2C1D2E092750"));

  Bytes exported(60);
  // keyExporter returns a function that fills the given span for a label, here 60 bytes.
  keyExporter(master, cr, sr)(extractorDTLSSRTPLabel, exported);
  EXPECT_EQ(exported,
            hex("2AA2ACAB41CB0B509AC024C83E9524F60EB5DB23EF3D602133BF3238073E4087BDDE7FA3094F7BA3B177A6"
                "396F974A61A132763424AFCB0CD487E558"));
}

// Lets unique_ptr release a parsed certificate with X509_free.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Expects a version 3 self-signed certificate with no extensions and a single common name. The key
// must be ECDSA P-256, signed with SHA-256. The serial is the given time in Unix seconds, and
// validity runs from an hour before that time to 23 hours after it.
TEST(Certificate, SelfSignedP256ForADay) {
  using namespace std::chrono;
  auto noon = sys_days(year(2024) / 3 / 15) + 12h;
  auto c = NewCert("zarn", noon);
  ASSERT_TRUE(c) << c.error().Text();
  const unsigned char* p = c->DER().data();
  // d2i_X509 advances p past the bytes it parsed, and the next check compares p with the end of
  // the DER.
  std::unique_ptr<X509, X509Deleter> x(d2i_X509(nullptr, &p, long(c->DER().size())));
  ASSERT_TRUE(x);
  EXPECT_EQ(p, c->DER().data() + c->DER().size()) << "exactly one DER certificate";

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "zarn");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())),
            long(duration_cast<seconds>(noon.time_since_epoch()).count()));

  auto expect = [](const ASN1_TIME* t, sys_seconds want) {
    struct tm tm {};
    ASSERT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    // timegm reads the broken-down time as UTC, so the check does not depend on the local time
    // zone.
    EXPECT_EQ(sys_seconds(seconds(timegm(&tm))), want);
  };
  expect(X509_get0_notBefore(x.get()), sys_days(year(2024) / 3 / 15) + 11h);
  expect(X509_get0_notAfter(x.get()), sys_days(year(2024) / 3 / 16) + 11h);

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(X509_verify(x.get(), pub), 1) << "signed by its own key";
  char group[32] = {};
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &n), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(EVP_PKEY_eq(pub, c->PrivateKey()), 1);
}

// Calling MakeDefaultCertificate twice must keep the same object. The fingerprint is 8 + 64 + 31 =
// 103 characters: the prefix, 32 uppercase hex pairs and their colons. It must equal openssl's
// fingerprint of the DER.
TEST(Certificate, FingerprintMatchesOpenSSL) {
  ASSERT_TRUE(MakeDefaultCertificate());
  const auto& c = DefaultCertificate();
  EXPECT_EQ(&c, &DefaultCertificate()) << "one certificate per process";
  ASSERT_TRUE(MakeDefaultCertificate());
  EXPECT_EQ(&c, &DefaultCertificate()) << "made once";
  const auto& f = c.Fingerprint();
  EXPECT_TRUE(std::regex_match(f, std::regex("sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}"))) << f;
  EXPECT_EQ(f.size(), 103u);

  testsupport::TempDir dir;
  std::string path = dir.Path() + "/cert.der";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.DER().data()), long(c.DER().size()));
  testsupport::Process p(
      {"/usr/bin/openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-fingerprint", "-sha256"});
  auto line = p.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line);
  auto eq = line->find('=');
  ASSERT_NE(eq, std::string::npos) << *line;
  EXPECT_EQ(f, "sha-256 " + line->substr(eq + 1));
}

}  // namespace
}  // namespace rtclib::dtls
