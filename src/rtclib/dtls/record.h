#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::dtls {

// Record content types.
inline constexpr uint8_t kTypeChangeCipherSpec = 20;
inline constexpr uint8_t kTypeAlert = 21;
inline constexpr uint8_t kTypeHandshake = 22;
inline constexpr uint8_t kTypeApplicationData = 23;

inline constexpr uint16_t kVersion10 = 0xFEFF;
inline constexpr uint16_t kVersion12 = 0xFEFD;

inline constexpr size_t kRecordHeaderLen = 13;

// "1.0", "1.2", or empty for other versions.
std::string versionName(uint16_t vers);

// AES-128-CBC with HMAC-SHA1 for one direction of the record layer (MAC-then-encrypt with an
// explicit IV per record, RFC 5246 section 6.2.3.2).
class cipherSpec {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kMACSize = 20;

  cipherSpec(std::span<const uint8_t> key, std::span<const uint8_t> macKey, bool forReading);
  ~cipherSpec();
  cipherSpec(const cipherSpec&) = delete;
  cipherSpec& operator=(const cipherSpec&) = delete;

  // Protects the record whose 13-byte header starts buf at `at` and whose plaintext follows
  // it; rewrites the length field.
  void encrypt(std::vector<uint8_t>& buf, size_t at);
  // Checks and decrypts the record in place; the plaintext's length on success.
  core::Result<size_t> decrypt(std::span<uint8_t> record);

 private:
  void mac(std::span<const uint8_t> header, std::span<const uint8_t> data, uint8_t* out);

  EVP_CIPHER_CTX* cbc_ = nullptr;
  EVP_MAC_CTX* hmac_ = nullptr;
};

// One record. A parsed record refers into its datagram.
struct Record {
  uint8_t Type = 0;
  uint16_t Vers = kVersion12;
  uint16_t Epoch = 0;
  uint64_t Seq = 0;  // 48 bits
  std::span<const uint8_t> Payload;
  // Protects the record when packed; none packs it in clear.
  std::shared_ptr<cipherSpec> CS;
  // The whole record as received; after decryption the header and the plaintext.
  std::span<uint8_t> Raw;

  size_t Len() const { return Raw.size(); }
  // Appends the record (always version 1.2), protected by CS when set.
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |     type      |            version            |     epoch     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |     epoch     |        sequence number (48 bits) ...          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   ... sequence number         |            length             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   fragment (length bytes) ...                 |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The records of one datagram; a trailing remainder shorter than a header is ignored.
core::Result<std::vector<Record>> ParseRecords(std::span<uint8_t> datagram);
// Exactly one record at the start of b.
core::Result<Record> parseRecord(std::span<uint8_t> b);

}  // namespace rtclib::dtls
