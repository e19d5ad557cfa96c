/*
 * Derives TLS 1.2 key material with the SHA-256 PRF: the master secret, the key block, exporter
 * output and the 12-byte Finished verify data. Every derivation goes through prf12, which chains
 * HMAC-SHA256 calls. finishedHash keeps one live SHA-256 context: Write feeds it and Sum finalises
 * a copy, so a hash can be taken at any point while the transcript goes on. Buffers holding
 * intermediate secret material are wiped with OPENSSL_cleanse, and an OpenSSL failure aborts the
 * process.
 */
#include "rtclib/dtls/keying.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtclib::dtls {

namespace {

// Output size of HMAC-SHA256, and so the length of each A(i) and each PRF block.
constexpr size_t kSHA256Len = 32;

// Prints the reason and aborts, so the derivation functions have no error path to return.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// out must have room for 32 bytes.
void hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* out) {
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out, &n) == nullptr)
    fatal("hmac-sha256 unavailable");
}

}  // namespace

// A(i) = HMAC(secret, A(i-1)) and each output block is HMAC(secret, A(i) ‖ seed). A(i) is kept in
// the first 32 bytes of buf, right before the seed, so one buffer serves both inputs. Example: 48
// bytes of output take two rounds, and the second copies only 16 bytes of its block.
void prf12(std::span<uint8_t> out, std::span<const uint8_t> secret, std::string_view label,
           std::span<const uint8_t> s1, std::span<const uint8_t> s2) {
  if (out.empty()) return;
  // buf = A(i) ‖ seed; A(1) = HMAC(secret, seed).
  Bytes buf(kSHA256Len);
  buf.insert(buf.end(), label.begin(), label.end());
  buf.insert(buf.end(), s1.begin(), s1.end());
  buf.insert(buf.end(), s2.begin(), s2.end());
  // buf is not resized after this point, so this view of the seed stays valid.
  std::span<const uint8_t> seed = std::span<const uint8_t>(buf).subspan(kSHA256Len);
  // Computes A(1) in place, into the slot in front of the seed.
  hmacSHA256(secret, seed, buf.data());
  std::array<uint8_t, kSHA256Len> block;
  for (size_t at = 0; at < out.size(); at += kSHA256Len) {
    hmacSHA256(secret, buf, block.data());
    // The last block is cut to what remains, for example 12 bytes for verify data.
    std::memcpy(out.data() + at, block.data(), std::min(kSHA256Len, out.size() - at));
    // Advances to A(i+1); this also runs after the final block.
    hmacSHA256(secret, std::span<const uint8_t>(buf).first(kSHA256Len), buf.data());
  }
  OPENSSL_cleanse(block.data(), block.size());
  // Only the A(i) slot is wiped; the rest of buf holds the label and the seed.
  OPENSSL_cleanse(buf.data(), kSHA256Len);
}

// The context is only ever updated, never finalised, so Sum must work on a copy.
finishedHash::finishedHash() : client_(EVP_MD_CTX_new()) {
  if (client_ == nullptr || EVP_DigestInit_ex(client_, EVP_sha256(), nullptr) != 1)
    fatal("sha-256 unavailable");
}

finishedHash::~finishedHash() {
  EVP_MD_CTX_free(client_);
}

void finishedHash::Write(std::span<const uint8_t> message) {
  if (EVP_DigestUpdate(client_, message.data(), message.size()) != 1) fatal("sha-256");
}

// Finalises a duplicate so that client_ keeps accepting Write calls.
std::array<uint8_t, 32> finishedHash::Sum() const {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (c == nullptr || EVP_MD_CTX_copy_ex(c, client_) != 1 || EVP_DigestFinal_ex(c, out.data(), &n) != 1)
    fatal("sha-256");
  EVP_MD_CTX_free(c);
  return out;
}

std::array<uint8_t, kVerifyDataLen> finishedHash::clientSum(std::span<const uint8_t> masterSecret) const {
  std::array<uint8_t, kVerifyDataLen> out{};
  auto h = Sum();
  // The empty s2 leaves the seed as label ‖ transcript hash.
  prf12(out, masterSecret, clientFinishedLabel, h, {});
  return out;
}

std::array<uint8_t, kVerifyDataLen> finishedHash::serverSum(std::span<const uint8_t> masterSecret) const {
  std::array<uint8_t, kVerifyDataLen> out{};
  auto h = Sum();
  prf12(out, masterSecret, serverFinishedLabel, h, {});
  return out;
}

Bytes masterFromPreMasterSecret(std::span<const uint8_t> preMasterSecret,
                                std::span<const uint8_t> clientRandom,
                                std::span<const uint8_t> serverRandom) {
  Bytes out(kMasterSecretLen);
  prf12(out, preMasterSecret, masterSecretLabel, clientRandom, serverRandom);
  return out;
}

KeyBlock::~KeyBlock() {
  for (auto* b : {&ClientMAC, &ServerMAC, &ClientKey, &ServerKey, &ClientIV, &ServerIV})
    OPENSSL_cleanse(b->data(), b->size());
}

// The seed puts the server random first, the reverse of the master secret's seed. Example: macLen
// 20, keyLen 16 and ivLen 16 give a 104-byte block, cut as 20, 20, 16, 16, 16, 16.
KeyBlock keysFromMasterSecret(std::span<const uint8_t> masterSecret, std::span<const uint8_t> serverRandom,
                              std::span<const uint8_t> clientRandom, size_t macLen, size_t keyLen,
                              size_t ivLen) {
  Bytes block(2 * (macLen + keyLen + ivLen));
  prf12(block, masterSecret, keyExpansionLabel, serverRandom, clientRandom);
  KeyBlock k;
  auto at = block.begin();
  // Copies n bytes at the cursor and advances it; the six takes add up to exactly the block size.
  auto take = [&](Bytes& into, size_t n) {
    into.assign(at, at + long(n));
    at += long(n);
  };
  take(k.ClientMAC, macLen);
  take(k.ServerMAC, macLen);
  take(k.ClientKey, keyLen);
  take(k.ServerKey, keyLen);
  take(k.ClientIV, ivLen);
  take(k.ServerIV, ivLen);
  OPENSSL_cleanse(block.data(), block.size());
  return k;
}

KeyExporter keyExporter(std::span<const uint8_t> masterSecret, std::span<const uint8_t> clientRandom,
                        std::span<const uint8_t> serverRandom) {
  // The secret and both randoms are copied into the closure, so it stays usable after the caller's
  // buffers are gone.
  return [master = Bytes(masterSecret.begin(), masterSecret.end()),
          cr = Bytes(clientRandom.begin(), clientRandom.end()),
          sr = Bytes(serverRandom.begin(), serverRandom.end())](
             std::string_view label, std::span<uint8_t> out) { prf12(out, master, label, cr, sr); };
}

}  // namespace rtclib::dtls
