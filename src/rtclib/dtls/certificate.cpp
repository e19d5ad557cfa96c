/*
 * Makes the DTLS certificate and its derived forms. NewCert generates a P-256 key and builds a
 * self-signed X.509 v3 certificate around it, keeping the DER, the fingerprint and the handshake
 * certificate list together. FingerprintAttr gives the SDP form of a DER's SHA-256. A process-wide
 * default certificate is made once under std::call_once, and both MakeDefaultCertificate and
 * DefaultCertificate read that one outcome: the first returns a failure as a status, the second
 * ends the program on it.
 */
#include "rtclib/dtls/certificate.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace rtclib::dtls {

namespace {

// Takes the oldest queued OpenSSL error, appends its text to `what` and clears the rest of the
// queue; with no error queued, only `what` comes back.
std::string opensslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e == 0) return what;
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

core::Result<Certificate> NewCert(std::string_view name, std::chrono::system_clock::time_point now) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr) return core::Fail(opensslError("dtls: key generation failed"));
  // From here the shared_ptr owns the key, so every early return below frees it, and the finished
  // Certificate shares it.
  std::shared_ptr<EVP_PKEY> pkey(raw, EVP_PKEY_free);

  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return core::Fail(opensslError("dtls: certificate creation failed"));
  // The serial number is the creation time in Unix seconds. Validity starts kCertBackdate before
  // now and lasts kCertLifetime; for example, now = 10000 s gives notBefore 6400 and notAfter
  // 92800.
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto notBefore = unix - std::chrono::duration_cast<std::chrono::seconds>(kCertBackdate).count();
  auto notAfter = notBefore + std::chrono::duration_cast<std::chrono::seconds>(kCertLifetime).count();
  X509_NAME* subject = X509_get_subject_name(x.get());
  // The chain stops at the first failing step. The issuer is the subject itself, which makes the
  // certificate self-signed, and signing comes last so that it covers every field set before it.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), unix) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(name.data()), int(name.size()),
                                       -1, 0) == 1 &&
            X509_set_issuer_name(x.get(), subject) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x.get()), time_t(notBefore)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(notAfter)) != nullptr &&
            X509_set_pubkey(x.get(), pkey.get()) == 1 && X509_sign(x.get(), pkey.get(), EVP_sha256()) > 0;
  if (!ok) return core::Fail(opensslError("dtls: certificate creation failed"));

  // Called with nullptr, i2d_X509 only measures the DER length; the second call writes into the
  // buffer sized from it.
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return core::Fail(opensslError("dtls: certificate creation failed"));
  Certificate c;
  c.der_.resize(size_t(n));
  unsigned char* p = c.der_.data();
  i2d_X509(x.get(), &p);
  c.pkey_ = std::move(pkey);
  c.fingerprint_ = FingerprintAttr(c.der_);
  // certificate_list<0..2^24-1> of ASN.1Cert<1..2^24-1>
  core::AppendU24(c.list_, uint32_t(c.der_.size() + 3));
  // The outer length covers the inner 3-byte length plus the DER: a 500-byte DER is written as
  // 503, then 500, then the bytes.
  core::AppendU24(c.list_, uint32_t(c.der_.size()));
  core::AppendBytes(c.list_, c.der_);
  return c;
}

std::string FingerprintAttr(std::span<const uint8_t> der) {
  // Each digest byte becomes two uppercase hex digits, high nibble first, with a colon before
  // every pair but the first. The 32 bytes therefore give 95 characters after the prefix.
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), sum);
  std::string out = "sha-256 ";
  for (size_t i = 0; i < sizeof sum; i++) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

namespace {

// Holds the single outcome of making the default certificate: cert on success, or the error in
// made.
struct Default {
  std::once_flag once;
  std::optional<Certificate> cert;  // written once under `once`, then only read
  core::Status made;
};

// The function-local static and call_once run the key generation at most once. Concurrent first
// callers wait for it, and later callers reuse its result, whether success or failure.
Default& makeDefault() {
  static Default d;
  std::call_once(d.once, [] {
    auto c = NewCert("zarn");
    if (c) {
      d.cert = std::move(*c);
    } else {
      d.made = core::Fail(c.error());
    }
  });
  return d;
}

}  // namespace

// On success, made is still the default-constructed Status, the same value the `return {}` paths
// elsewhere use for success.
core::Status MakeDefaultCertificate() {
  return makeDefault().made;
}

// After a failed creation cert stays empty, so every call prints the stored error and aborts.
const Certificate& DefaultCertificate() {
  auto& d = makeDefault();
  if (!d.cert) {
    std::fprintf(stderr, "fatal: %s\n", d.made.error().Text().c_str());
    std::abort();
  }
  return *d.cert;
}

}  // namespace rtclib::dtls
