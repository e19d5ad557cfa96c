/*
 * Frames and protects DTLS 1.2 records: a 13-byte header (type, version, epoch, 48-bit sequence,
 * length) followed by the fragment. When a cipherSpec is attached, Record::Pack writes a random
 * explicit IV, the plaintext, an HMAC-SHA1 tag and CBC padding, all encrypted with AES-128-CBC.
 * cipherSpec::decrypt undoes this in place and checks padding and tag without branching on their
 * values. ParseRecords splits a datagram into records whose spans point into it, so the datagram
 * must outlive them, and decryption rewrites the bytes they see.
 */
#include "rtclib/dtls/record.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "rtclib/dtls/errors.h"
#include "rtclib/dtls/handshake.h"
#include "rtclib/opt/pack.h"

namespace rtclib::dtls {

namespace {

constexpr size_t kTypeOffset = 0;
constexpr size_t kVersionOffset = 1;
constexpr size_t kEpochOffset = 3;
// The sequence takes six bytes from here, written as a 16-bit high part and a 32-bit low part.
constexpr size_t kSeqOffset = 5;
constexpr size_t kLengthOffset = 11;
// Keeps the low 48 bits, which are all the header can hold.
constexpr uint64_t kSeqMask = (uint64_t(1) << 48) - 1;
// The padding length byte can claim at most 255 bytes in front of it.
constexpr size_t kMaxPaddingCheck = 256;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// 0xFF when a < b, else 0, without a branch (both far below 2^63). In 64 bits whatever size_t
// is: on a 32-bit build a shift of a size_t by 63 is undefined.
uint8_t ctLess(size_t a, size_t b) {
  // Example: a=3, b=5 wraps to a value with the top bit set, the shift gives 1 and 0-1 gives 0xFF;
  // a=5, b=3 gives 2, top bit 0, result 0.
  return uint8_t(0 - ((uint64_t(a) - uint64_t(b)) >> 63));
}

void writeHeader(std::span<uint8_t> h, uint8_t type, uint16_t vers, uint16_t epoch, uint64_t seq,
                 size_t length) {
  h[kTypeOffset] = type;
  core::PutU16(h.subspan(kVersionOffset), vers);
  core::PutU16(h.subspan(kEpochOffset), epoch);
  core::PutU16(h.subspan(kSeqOffset), uint16_t(seq >> 32));
  core::PutU32(h.subspan(kSeqOffset + 2), uint32_t(seq));
  // Truncated to 16 bits; for protected records encrypt overwrites it with the ciphertext length.
  core::PutU16(h.subspan(kLengthOffset), uint16_t(length));
}

}  // namespace

std::string versionName(uint16_t vers) {
  switch (vers) {
    case kVersion10:
      return "1.0";
    case kVersion12:
      return "1.2";
    default:
      return "";
  }
}

cipherSpec::cipherSpec(std::span<const uint8_t> key, std::span<const uint8_t> macKey, bool forReading)
    : cbc_(EVP_CIPHER_CTX_new()) {
  // The key is set once here without an IV; each record supplies its own IV at encrypt or decrypt
  // time. Padding is off because the record layer adds and checks its own.
  if (cbc_ == nullptr ||
      EVP_CipherInit_ex(cbc_, EVP_aes_128_cbc(), nullptr, key.data(), nullptr, forReading ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_padding(cbc_, 0) != 1)
    fatal("aes-128-cbc unavailable");
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  hmac_ = m ? EVP_MAC_CTX_new(m) : nullptr;
  EVP_MAC_free(m);
  // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; size 0
  // lets OpenSSL measure the string.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (hmac_ == nullptr || EVP_MAC_init(hmac_, macKey.data(), macKey.size(), params) != 1)
    fatal("hmac-sha1 unavailable");
}

cipherSpec::~cipherSpec() {
  EVP_CIPHER_CTX_free(cbc_);
  EVP_MAC_CTX_free(hmac_);
}

// HMAC over epoch and sequence (8), type (1), version (2), plaintext length (2), plaintext.
void cipherSpec::mac(std::span<const uint8_t> header, std::span<const uint8_t> data, uint8_t* out) {
  // The MAC's pseudo-header is also 13 bytes, reordered so that the 8 bytes of epoch and sequence
  // come first.
  uint8_t pseudo[kRecordHeaderLen];
  std::memcpy(pseudo, header.data() + kEpochOffset, 8);
  pseudo[8] = header[kTypeOffset];
  pseudo[9] = header[kVersionOffset];
  pseudo[10] = header[kVersionOffset + 1];
  // Uses the plaintext's length, not the header's field, which may hold a ciphertext length.
  core::PutU16(std::span<uint8_t>(pseudo + 11, 2), uint16_t(data.size()));
  size_t n = 0;
  // Re-initialising with a null key restarts the MAC under the key given in the constructor, so
  // one context serves every record.
  if (EVP_MAC_init(hmac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(hmac_, pseudo, sizeof pseudo) != 1 ||
      EVP_MAC_update(hmac_, data.data(), data.size()) != 1 || EVP_MAC_final(hmac_, out, &n, kMACSize) != 1)
    fatal("hmac-sha1");
}

void cipherSpec::encrypt(std::vector<uint8_t>& buf, size_t at) {
  // buf must already hold the header, the 16-byte IV and the plaintext, which is what Pack leaves.
  size_t body = at + kRecordHeaderLen + kBlockSize;  // behind the explicit IV
  size_t plain = buf.size() - body;
  uint8_t tag[kMACSize];
  mac(std::span<const uint8_t>(buf).subspan(at, kRecordHeaderLen),
      std::span<const uint8_t>(buf).subspan(body, plain), tag);
  core::AppendBytes(buf, tag);
  // Example: 30 bytes of plaintext plus the 20-byte tag make 50; 50 % 16 = 2, so pad is 14 and the
  // total is 64. An exact multiple still gets a full block of 16.
  size_t pad = kBlockSize - (plain + kMACSize) % kBlockSize;  // 1..16 bytes of value pad-1
  buf.insert(buf.end(), pad, uint8_t(pad - 1));
  int outl = 0;
  uint8_t* p = buf.data() + body;
  size_t n = buf.size() - body;
  // The IV stays in clear in front of the ciphertext and starts this record's CBC chain.
  if (EVP_CipherInit_ex(cbc_, nullptr, nullptr, nullptr, buf.data() + body - kBlockSize, 1) != 1 ||
      EVP_CipherUpdate(cbc_, p, &outl, p, int(n)) != 1 || size_t(outl) != n)
    fatal("aes-128-cbc");
  // The new length covers the IV plus the ciphertext.
  core::PutU16(std::span<uint8_t>(buf).subspan(at + kLengthOffset), uint16_t(kBlockSize + n));
}

core::Result<size_t> cipherSpec::decrypt(std::span<uint8_t> record) {
  auto header = record.first(kRecordHeaderLen);
  auto frag = record.subspan(kRecordHeaderLen);
  // The IV, plus room for a tag and one padding byte rounded up to whole blocks: 16 + 32 = 48.
  constexpr size_t kMinLen = (kBlockSize + kMACSize + 1 + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (frag.size() % kBlockSize != 0 || frag.size() < kMinLen) return core::Fail(ErrRecordBlockSize);
  auto ct = frag.subspan(kBlockSize);
  int outl = 0;
  // No final call is needed: padding is off and the length is a multiple of the block size.
  if (EVP_CipherInit_ex(cbc_, nullptr, nullptr, nullptr, frag.data(), 0) != 1 ||
      EVP_CipherUpdate(cbc_, ct.data(), &outl, ct.data(), int(ct.size())) != 1)
    fatal("aes-128-cbc");

  // Padding and MAC are checked without branching on secret data.
  size_t len = ct.size();
  // ct holds at least 32 bytes after the length check, so this read is in range.
  uint8_t padLen = ct[len - 1];
  // The padding and its length byte must fit, that is padLen ≤ len - 1.
  uint8_t good = uint8_t(~ctLess(len - 1, padLen));  // room for the padding at all
  // Scanning a fixed count keeps the loop's time independent of padLen; 256 covers the largest
  // padding plus its length byte.
  size_t toCheck = std::min(kMaxPaddingCheck, len);
  for (size_t i = 0; i < toCheck; i++) {
    uint8_t mask = uint8_t(~ctLess(padLen, i));  // i <= padLen
    uint8_t b = ct[len - 1 - i];
    good &= uint8_t(~(mask & (padLen ^ b)));
  }
  // Folds the byte so that bit 7 ends up as the AND of all eight bits; the arithmetic shift then
  // spreads it to 0xFF or 0.
  good &= uint8_t(good << 4);
  good &= uint8_t(good << 2);
  good &= uint8_t(good << 1);
  good = uint8_t(int8_t(good) >> 7);
  // With bad padding only the length byte is removed, so the MAC steps still run the same way.
  size_t toRemove = size_t(padLen & good) + 1;
  size_t n = len - kMACSize - toRemove;
  // Example: len 32 with 15 padding bytes gives 32 - 20 - 16, which wraps; the top bit then masks
  // n to 0.
  size_t neg = 0 - (n >> (sizeof(size_t) * 8 - 1));  // all ones when the subtraction wrapped
  n &= ~neg;

  uint8_t local[kMACSize];
  // The record's length field now states the plaintext length, so on success the header and the
  // plaintext form a record of their own.
  core::PutU16(header.subspan(kLengthOffset), uint16_t(n));
  mac(header, ct.first(n), local);
  // Hash the rest too, so that the time spent does not depend on the padding length.
  uint8_t dummy[kMACSize];
  // len is at least 32, so len - kMACSize never wraps.
  mac(header, ct.subspan(n, len - kMACSize - n), dummy);
  int macOK = CRYPTO_memcmp(local, ct.data() + n, kMACSize) == 0;
  // Both faults give the same error, so a caller cannot tell bad padding from a bad tag.
  if (!macOK || good != 0xFF) return core::Fail(ErrRecordMAC);
  // Moves the plaintext over the IV so that it directly follows the header.
  std::memmove(frag.data(), ct.data(), n);
  return n;
}

void Record::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  // Reserves the worst case up front: an IV, a tag and up to a block of padding on top of header
  // and payload.
  opt::Alloc(
      buf, kRecordHeaderLen + Payload.size() + (CS ? 2 * cipherSpec::kBlockSize + cipherSpec::kMACSize : 0));
  buf.resize(at + kRecordHeaderLen);
  // The version is always 1.2 and the sequence is masked to 48 bits, whatever Vers and Seq hold.
  writeHeader(std::span<uint8_t>(buf).subspan(at), Type, kVersion12, Epoch, Seq & kSeqMask, Payload.size());
  if (!CS) {
    core::AppendBytes(buf, Payload);
    return;
  }
  size_t iv = buf.size();
  buf.resize(iv + cipherSpec::kBlockSize);
  if (RAND_bytes(buf.data() + iv, int(cipherSpec::kBlockSize)) != 1) fatal("random source failed");
  core::AppendBytes(buf, Payload);
  CS->encrypt(buf, at);
}

core::Result<Record> parseRecord(std::span<uint8_t> b) {
  // Payload takes everything after the header, which goes beyond the length field when b is
  // longer; ParseRecords passes exactly one record.
  if (b.size() < kRecordHeaderLen) return core::Fail(ErrInvalidRecord);
  size_t length = core::U16(b.subspan(kLengthOffset));
  if (b.size() < kRecordHeaderLen + length) return core::Fail(ErrInvalidRecord);
  Record r;
  r.Type = b[kTypeOffset];
  r.Vers = core::U16(b.subspan(kVersionOffset));
  r.Epoch = core::U16(b.subspan(kEpochOffset));
  r.Seq = uint64_t(core::U16(b.subspan(kSeqOffset))) << 32 | core::U32(b.subspan(kSeqOffset + 2));
  r.Payload = b.subspan(kRecordHeaderLen);
  r.Raw = b;
  return r;
}

core::Result<std::vector<Record>> ParseRecords(std::span<uint8_t> datagram) {
  std::vector<Record> out;
  // A trailing piece shorter than a header ends the loop without an error; a header claiming more
  // bytes than remain fails the whole datagram.
  while (datagram.size() >= kRecordHeaderLen) {
    size_t n = kRecordHeaderLen + core::U16(datagram.subspan(kLengthOffset));
    if (datagram.size() < n) return core::Fail(ErrIncorrectRecordLength);
    auto r = parseRecord(datagram.first(n));
    if (!r) return core::Fail(r.error());
    out.push_back(std::move(*r));
    datagram = datagram.subspan(n);
  }
  return out;
}

std::string Record::String() const {
  std::string typ;
  switch (Type) {
    case kTypeChangeCipherSpec:
      typ = "ChangeCipherSpec";
      break;
    case kTypeAlert:
      typ = fmt::format("Alert: {}", hexString(Payload));
      break;
    case kTypeHandshake:
      typ = "Handshake";
      break;
    case kTypeApplicationData:
      typ = fmt::format("ApplicationData: {}", hexString(Payload));
      break;
    default:
      typ = fmt::format("unknown record type ({})", Type);
  }
  std::string msg;
  if (Type == kTypeHandshake) {
    auto m = parseHandshake(Payload);
    // A handshake parse failure returns only that error, not the record line.
    if (!m) return fmt::format("error parse handshake: {}", m.error().Text());
    msg = m->String();
  }
  return fmt::format("Record type={} vers={} epoch={} seq={} {}", typ, versionName(Vers), Epoch, Seq, msg);
}

}  // namespace rtclib::dtls
