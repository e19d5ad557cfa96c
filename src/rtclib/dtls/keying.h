#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rtclib::dtls {

// Labels of RFC 5246 and RFC 5764.
inline constexpr std::string_view masterSecretLabel = "master secret";
inline constexpr std::string_view keyExpansionLabel = "key expansion";
inline constexpr std::string_view clientFinishedLabel = "client finished";
inline constexpr std::string_view serverFinishedLabel = "server finished";
inline constexpr std::string_view extractorDTLSSRTPLabel = "EXTRACTOR-dtls_srtp";

inline constexpr size_t kMasterSecretLen = 48;
inline constexpr size_t kRandomLen = 32;
inline constexpr size_t kVerifyDataLen = 12;

using Bytes = std::vector<uint8_t>;

// Fills out with PRF(master secret, label, client random ‖ server random) of a completed
// handshake (RFC 5705 without a context value).
using KeyExporter = std::function<void(std::string_view label, std::span<uint8_t> out)>;

// The TLS 1.2 PRF, P_SHA256 of RFC 5246 section 5, with seed = label ‖ s1 ‖ s2.
void prf12(std::span<uint8_t> out, std::span<const uint8_t> secret, std::string_view label,
           std::span<const uint8_t> s1, std::span<const uint8_t> s2);

// The running SHA-256 of the handshake transcript, each message with its 12-byte header.
class finishedHash {
 public:
  finishedHash();
  ~finishedHash();
  finishedHash(const finishedHash&) = delete;
  finishedHash& operator=(const finishedHash&) = delete;

  void Write(std::span<const uint8_t> message);
  // SHA-256 of the transcript so far; the hash goes on.
  std::array<uint8_t, 32> Sum() const;
  std::array<uint8_t, kVerifyDataLen> clientSum(std::span<const uint8_t> masterSecret) const;
  std::array<uint8_t, kVerifyDataLen> serverSum(std::span<const uint8_t> masterSecret) const;

 private:
  EVP_MD_CTX* client_;
};

// The master secret of RFC 5246 section 8.1.
Bytes masterFromPreMasterSecret(std::span<const uint8_t> preMasterSecret,
                                std::span<const uint8_t> clientRandom, std::span<const uint8_t> serverRandom);

struct KeyBlock {
  Bytes ClientMAC, ServerMAC, ClientKey, ServerKey, ClientIV, ServerIV;
  ~KeyBlock();
};

// The key block of RFC 5246 section 6.3, cut in its order.
KeyBlock keysFromMasterSecret(std::span<const uint8_t> masterSecret, std::span<const uint8_t> serverRandom,
                              std::span<const uint8_t> clientRandom, size_t macLen, size_t keyLen,
                              size_t ivLen);

KeyExporter keyExporter(std::span<const uint8_t> masterSecret, std::span<const uint8_t> clientRandom,
                        std::span<const uint8_t> serverRandom);

}  // namespace rtclib::dtls
