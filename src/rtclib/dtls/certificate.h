#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rtclib::dtls {

// A self-signed ECDSA P-256 certificate, presented in the handshake and announced by its
// fingerprint in the SDP.
class Certificate {
 public:
  const std::vector<uint8_t>& DER() const { return der_; }
  // "sha-256 AB:CD:..." for the SDP "fingerprint" attribute.
  const std::string& Fingerprint() const { return fingerprint_; }
  EVP_PKEY* PrivateKey() const { return pkey_.get(); }
  // The body of the handshake's Certificate message: a list holding this one certificate.
  const std::vector<uint8_t>& CertificateList() const { return list_; }

 private:
  friend core::Result<Certificate> NewCert(std::string_view, std::chrono::system_clock::time_point);
  std::vector<uint8_t> der_;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string fingerprint_;
  std::vector<uint8_t> list_;
};

// Validity starts an hour before now (clocks of peers differ) and lasts 24 hours.
inline constexpr std::chrono::hours kCertBackdate{1};
inline constexpr std::chrono::hours kCertLifetime{24};

core::Result<Certificate> NewCert(
    std::string_view name, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "sha-256" and the SHA-256 of der as uppercase hexadecimal pairs joined by colons.
std::string FingerprintAttr(std::span<const uint8_t> der);

// Makes the process's certificate (name "zarn") once; later calls return the first outcome.
// The program calls it at start, so that a key failure is a start-up error rather than the
// end of a share.
core::Status MakeDefaultCertificate();

// The process's certificate, made on first use where the program did not make it at start; a
// failure then ends the program, which could not offer DTLS without it.
const Certificate& DefaultCertificate();

}  // namespace rtclib::dtls
