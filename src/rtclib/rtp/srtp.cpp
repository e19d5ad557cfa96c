/*
 * Protects RTP and RTCP with SRTP (RFC 3711), using AES-128 counter mode and HMAC-SHA1 from
 * OpenSSL. NewCipher, or NewCipherExport for DTLS-SRTP keying material, derives session keys into
 * a Cipher. The Cipher holds one CipherContext for RTP and one for RTCP. A StreamCipher shares
 * such a Cipher and adds per-SSRC state: the rollover counter, the highest sequence number and the
 * replay windows. Its Encrypt and Decrypt methods build a counter IV from the context salt, the
 * SSRC and the packet index, then XOR and tag in place. Any OpenSSL failure aborts the process
 * instead of returning an error.
 */
#include "rtclib/rtp/srtp.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "rtclib/opt/pack.h"
#include "rtclib/rtp/errors.h"

namespace rtclib::rtp {

namespace {

// Fields in ProtectionProfile order: ID, a 16-byte key, a 14-byte salt, a 20-byte auth key, the
// SRTP tag (10 or 4 bytes), then the SRTCP tag, which is 10 bytes for both profiles.
constexpr ProtectionProfile kProfiles[] = {
    {ProfileAES128CMHMACSHA1_80, 16, 14, 20, 10, 10},
    {ProfileAES128CMHMACSHA1_32, 16, 14, 20, 4, 10},
};

constexpr size_t kBlock = 16;
// Largest salt of any profile here; it sizes the salt arrays in CipherContext and NewCipher.
constexpr size_t kMaxSalt = 14;
constexpr size_t kSHA1Len = 20;
// The SRTCP trailer word: the top bit is the E flag (payload encrypted), and the low 31 bits are
// the SRTCP index.
constexpr uint32_t kEBit = 0x80000000u;
constexpr uint32_t kIndexMask = 0x7FFFFFFFu;
// One bit per index in replay_ and rtcpReplay_, so an index 64 or more behind the highest is
// refused.
constexpr size_t kReplayWindow = 64;

// Key derivation labels (RFC 3711 section 4.3.2).
constexpr uint8_t kLabelRTPKey = 0, kLabelRTPAuth = 1, kLabelRTPSalt = 2;
constexpr uint8_t kLabelRTCPKey = 3, kLabelRTCPAuth = 4, kLabelRTCPSalt = 5;

// Every OpenSSL failure ends here, so packing and parsing never report a crypto error to the
// caller.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

using Block = std::array<uint8_t, kBlock>;

// AES-128 in counter mode over OpenSSL; the counter is the whole block, incremented as one
// 128-bit big-endian number.
class CTR {
 public:
  // EVP_aes_128_ctr takes 16 key bytes from key.data(), whatever the span's size.
  explicit CTR(std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1)
      fatal("aes-128-ctr unavailable");
  }
  ~CTR() { EVP_CIPHER_CTX_free(ctx_); }
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;

  // dst = src XOR keystream from iv; dst may be src.
  void XORKeyStream(const Block& iv, uint8_t* dst, const uint8_t* src, size_t n) {
    int outl = 0;
    // Re-initialising with only an IV keeps the key and restarts the counter at iv, so each packet
    // gets its own keystream from one context; two packets cannot use it at once.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) != 1) fatal("aes-128-ctr init");
    // Skipped for n == 0.
    if (n > 0 && EVP_EncryptUpdate(ctx_, dst, &outl, src, int(n)) != 1) fatal("aes-128-ctr");
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// HMAC-SHA1 keyed once; each packet restarts it from the stored key state.
class HMAC {
 public:
  explicit HMAC(std::span<const uint8_t> key) {
    // The fetched algorithm is freed at once; the context made from it keeps its own reference.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1)
      fatal("hmac-sha1 unavailable");
  }
  ~HMAC() { EVP_MAC_CTX_free(ctx_); }
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

  void Begin() {
    // Init with a null key restarts the MAC with the key given at construction, so there is no
    // per-packet rekeying.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) fatal("hmac init");
  }
  void Update(const uint8_t* p, size_t n) {
    if (EVP_MAC_update(ctx_, p, n) != 1) fatal("hmac update");
  }
  void Final(std::array<uint8_t, kSHA1Len>& out) {
    size_t n = 0;
    // Always yields the full 20-byte SHA-1 MAC; callers copy or compare only the first tagLen
    // bytes.
    if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1) fatal("hmac final");
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// RFC 3711 section 4.3.1 with key derivation rate 0: the keystream of AES-CM(master key) from
// the master salt with the label XORed into byte 7.
void derive(CTR& aes, std::span<const uint8_t> masterSalt, uint8_t label, std::span<uint8_t> out) {
  // With a 14-byte master salt, iv bytes 0..13 hold the salt and bytes 14..15, the block counter,
  // start at 0; label 2 (RTP salt) flips byte 7.
  Block iv{};
  std::memcpy(iv.data(), masterSalt.data(), masterSalt.size());
  iv[7] ^= label;
  // Zeroing first makes the XOR yield the raw keystream, e.g. 16 bytes for a key, 14 for a salt,
  // 20 for an auth key.
  std::memset(out.data(), 0, out.size());
  aes.XORKeyStream(iv, out.data(), out.data(), out.size());
}

// Rollover counter estimate of RFC 3711 appendix A; may be -1 for a packet from before the
// first wrap.
int64_t estimateROC(uint16_t sl, uint32_t roc, uint16_t seq) {
  // Examples: sl 10 and seq 65500 give 65490 > 32768, so ROC − 1; sl 65530 and seq 5 give 32762 >
  // 5, so ROC + 1.
  if (sl < 32768) return int(seq) - int(sl) > 32768 ? int64_t(roc) - 1 : int64_t(roc);
  return int(sl) - 32768 > int(seq) ? int64_t(roc) + 1 : int64_t(roc);
}

// Example: highest 100 with bit 0 for index 100; index 98 has d = 2 and is refused if bit 2 is
// set; index 101 is new; index 30 is outside the window and is refused.
bool replayed(uint64_t highest, uint64_t window, int64_t index) {
  if (index < 0) return true;
  if (uint64_t(index) > highest) return false;
  uint64_t d = highest - uint64_t(index);
  return d >= kReplayWindow || (window >> d & 1);
}

// Example: highest 100, index 103 shifts the window by 3 and sets bit 0; index 97 sets bit 3.
// Callers pass the highest from before this packet.
void accept(uint64_t highest, uint64_t& window, uint64_t index) {
  if (index > highest) {
    uint64_t d = index - highest;
    window = d >= kReplayWindow ? 1 : window << d | 1;
  } else {
    window |= uint64_t(1) << (highest - index);
  }
}

}  // namespace

namespace detail {

// Keys of one packet kind, RTP or RTCP: AES and HMAC contexts from the session key and auth key,
// the session salt for IVs, and that kind's truncated tag length.
struct CipherContext {
  CipherContext(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<const uint8_t> auth,
                int tagLen)
      : enc(key), hash(auth), saltLen(salt.size()), tagLen(size_t(tagLen)) {
    std::memcpy(this->salt.data(), salt.data(), salt.size());
  }
  // The salt copy is wiped here; the keys live in the OpenSSL contexts freed by CTR and HMAC.
  ~CipherContext() { OPENSSL_cleanse(salt.data(), salt.size()); }

  // salt · 2^16 ⊕ SSRC · 2^64 ⊕ index · 2^16
  Block iv(uint32_t ssrc) const {
    // The salt fills bytes 0..13 and the SSRC is XORed into bytes 4..7. Callers then XOR the index
    // into bytes 8..13 (RTP) or 10..13 (RTCP), leaving bytes 14..15 for the block counter.
    Block b{};
    std::memcpy(b.data(), salt.data(), saltLen);
    b[4] ^= uint8_t(ssrc >> 24), b[5] ^= uint8_t(ssrc >> 16), b[6] ^= uint8_t(ssrc >> 8),
        b[7] ^= uint8_t(ssrc);
    return b;
  }

  CTR enc;
  HMAC hash;
  std::array<uint8_t, kMaxSalt> salt{};
  size_t saltLen;
  size_t tagLen;
};

// Makes a new AES context on each call and XORs data in place from the given IV.
void AESCounterXOR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  CTR aes(key);
  Block b;
  std::memcpy(b.data(), iv.data(), b.size());
  aes.XORKeyStream(b, data.data(), data.data(), data.size());
}

void DeriveSessionKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt, uint8_t label,
                      std::span<uint8_t> out) {
  CTR aes(masterKey);
  derive(aes, masterSalt, label, out);
}

}  // namespace detail

const ProtectionProfile* FindProtectionProfile(uint16_t id) {
  for (const auto& p : kProfiles)
    if (p.ID == id) return &p;
  return nullptr;
}

std::span<const uint8_t> DefaultMasterKey() {
  // A function-local static, set once thread-safely on first use, so every call returns the same
  // 30 bytes: a 16-byte key and a 14-byte salt.
  static const std::array<uint8_t, 30> key = [] {
    std::array<uint8_t, 30> k{};
    if (RAND_bytes(k.data(), int(k.size())) != 1) fatal("random source failed");
    return k;
  }();
  return key;
}

Cipher::Cipher(const ProtectionProfile& p) : profile_(p) {}
Cipher::~Cipher() = default;

core::Result<std::shared_ptr<Cipher>> NewCipher(const ProtectionProfile& profile,
                                                std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  // Lengths must match the profile exactly, since the derived spans and contexts are sized from
  // it.
  if (key.size() != size_t(profile.KeyLen)) return core::Fail(ErrBadKeyLength);
  if (salt.size() != size_t(profile.SaltLen)) return core::Fail(ErrBadSaltLength);
  CTR kdf(key);
  std::array<uint8_t, 16> k{};
  std::array<uint8_t, kMaxSalt> s{};
  std::array<uint8_t, 20> a{};
  // Spans trimmed to the profile's lengths over fixed buffers, so the same storage serves both the
  // RTP and the RTCP derivations.
  auto kk = std::span<uint8_t>(k).first(size_t(profile.KeyLen));
  auto ss = std::span<uint8_t>(s).first(size_t(profile.SaltLen));
  auto aa = std::span<uint8_t>(a).first(size_t(profile.AuthKeyLen));
  auto c = std::shared_ptr<Cipher>(new Cipher(profile));
  derive(kdf, salt, kLabelRTPKey, kk);
  derive(kdf, salt, kLabelRTPSalt, ss);
  derive(kdf, salt, kLabelRTPAuth, aa);
  // The RTP context is built from kk, ss and aa before the RTCP derivations below overwrite them.
  c->rtp_ = std::make_unique<detail::CipherContext>(kk, ss, aa, profile.TagLen);
  derive(kdf, salt, kLabelRTCPKey, kk);
  derive(kdf, salt, kLabelRTCPSalt, ss);
  derive(kdf, salt, kLabelRTCPAuth, aa);
  c->rtcp_ = std::make_unique<detail::CipherContext>(kk, ss, aa, profile.RTCPTagLen);
  // The stack buffers holding session keys are wiped once both contexts have been built from them.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(a.data(), a.size());
  return c;
}

core::Result<std::shared_ptr<Cipher>> NewCipher(uint16_t profile, std::span<const uint8_t> master) {
  const auto* p = FindProtectionProfile(profile);
  if (p == nullptr) return core::Fail(ErrUnsupportedProfile(profile));
  // For either profile the master block is 30 bytes: key 0..15, then salt 16..29.
  if (master.size() != size_t(p->KeyLen + p->SaltLen)) return core::Fail(ErrBadMasterKeyLength);
  return NewCipher(*p, master.first(size_t(p->KeyLen)), master.subspan(size_t(p->KeyLen)));
}

core::Result<CipherPair> NewCipherExport(uint16_t profile, const ExportFunc& exportKeys) {
  const auto* p = FindProtectionProfile(profile);
  if (p == nullptr) return core::Fail(ErrUnsupportedProfile(profile));
  size_t kl = size_t(p->KeyLen), sl = size_t(p->SaltLen);
  // RFC 5764 layout: client key, server key, client salt, server salt. With 16 and 14 that is 60
  // bytes: client key 0..15, server key 16..31, client salt 32..45, server salt 46..59.
  std::vector<uint8_t> m(2 * (kl + sl));
  auto clean = [&] { OPENSSL_cleanse(m.data(), m.size()); };
  if (auto st = exportKeys(m); !st) {
    clean();
    return core::Fail(st.error());
  }
  std::span<const uint8_t> b = m;
  auto client = NewCipher(*p, b.subspan(0, kl), b.subspan(2 * kl, sl));
  auto server = NewCipher(*p, b.subspan(kl, kl), b.subspan(2 * kl + sl, sl));
  // The export block is wiped before the results are checked, so it is cleared on every path.
  clean();
  if (!client) return core::Fail(client.error());
  if (!server) return core::Fail(server.error());
  return CipherPair{*client, *server};
}

// seq_ is left as is: with started_ false, the next packet overwrites it.
void StreamCipher::Reset() {
  started_ = false;
  roc_ = 0;
  replay_ = 0;
  rtcpStarted_ = false;
  rtcpHighest_ = 0;
  rtcpReplay_ = 0;
}

void StreamCipher::EncryptRTP(std::vector<uint8_t>& buf, const RTP& p) {
  auto& c = *cipher_->rtp_;
  size_t at = buf.size(), hl = p.HeadLen(), pl = p.Payload.size();
  opt::Grow(buf, hl + pl + c.tagLen);
  // out is taken after Grow because growing may move the buffer.
  uint8_t* out = buf.data() + at;
  p.WriteHead({out, hl});

  auto seq = uint16_t(p.Seq);
  // The first packet sent fixes the reference sequence number, with ROC 0.
  if (!started_) started_ = true, seq_ = seq, roc_ = 0;
  int64_t v = estimateROC(seq_, roc_, seq);
  // State only moves forward: a higher ROC estimate, or a higher seq in the same ROC, becomes the
  // new highest. Older packets use their estimate but change nothing.
  if (v > int64_t(roc_)) {
    roc_ = uint32_t(v), seq_ = seq;
  } else if (v == int64_t(roc_) && seq > seq_) {
    seq_ = seq;
  }
  auto roc = uint32_t(v);

  // Example: ROC 1 and seq 5 XOR 00 00 00 01 00 05 into bytes 8..13. The payload is encrypted
  // straight from p into the buffer after the header, which stays clear.
  Block iv = c.iv(p.SSRC);
  for (int i = 0; i < 4; i++) iv[8 + i] ^= uint8_t(roc >> (24 - 8 * i));
  iv[12] ^= uint8_t(seq >> 8), iv[13] ^= uint8_t(seq);
  c.enc.XORKeyStream(iv, out + hl, p.Payload.data(), pl);

  uint8_t rocBytes[4];
  core::PutU32(rocBytes, roc);
  // The tag covers the clear header and the encrypted payload, followed by the 4-byte ROC, which
  // is never sent.
  c.hash.Begin();
  c.hash.Update(out, hl + pl);
  c.hash.Update(rocBytes, 4);
  c.hash.Final(tag_);
  std::memcpy(out + hl + pl, tag_.data(), c.tagLen);
}

core::Status StreamCipher::DecryptRTP(RTP& p, std::span<uint8_t> datagram) {
  auto& c = *cipher_->rtp_;
  // The tag is taken as the last tagLen bytes of both the datagram and p.Payload.
  if (datagram.size() < c.tagLen || p.Payload.size() < c.tagLen) return core::Fail(ErrMessageTooShort);
  auto seq = uint16_t(p.Seq);
  // Before the first packet, the packet itself is the reference, giving ROC 0 and no replay check.
  uint16_t sl = started_ ? seq_ : seq;
  uint32_t rocNow = started_ ? roc_ : 0;
  int64_t v = estimateROC(sl, rocNow, seq);
  // A 48-bit index. v may be −1, which makes it negative so replayed() refuses it.
  int64_t index = v * 65536 + seq;
  uint64_t highest = uint64_t(rocNow) << 16 | sl;
  // Replay check, then authentication, and only then state updates and decryption, so a refused
  // packet leaves p and the stream untouched.
  if (started_ && replayed(highest, replay_, index)) return core::Fail(ErrReplayed);

  auto roc = uint32_t(v);
  uint8_t rocBytes[4];
  core::PutU32(rocBytes, roc);
  // The authenticated portion is everything before the tag, followed by the estimated ROC.
  size_t authLen = datagram.size() - c.tagLen;
  c.hash.Begin();
  c.hash.Update(datagram.data(), authLen);
  c.hash.Update(rocBytes, 4);
  c.hash.Final(tag_);
  // Constant-time comparison of the truncated tag.
  if (CRYPTO_memcmp(tag_.data(), datagram.data() + authLen, c.tagLen) != 0)
    return core::Fail(ErrBadAuthorizationTag);

  if (!started_) {
    started_ = true, roc_ = roc, seq_ = seq, replay_ = 1;
  } else {
    // The window shifts relative to the old highest computed above; the new highest is then stored
    // in roc_ and seq_.
    accept(highest, replay_, uint64_t(index));
    if (v > int64_t(roc_)) {
      roc_ = roc, seq_ = seq;
    } else if (v == int64_t(roc_) && seq > seq_) {
      seq_ = seq;
    }
  }

  Block iv = c.iv(p.SSRC);
  for (int i = 0; i < 4; i++) iv[8 + i] ^= rocBytes[i];
  iv[12] ^= uint8_t(seq >> 8), iv[13] ^= uint8_t(seq);
  // Offset of the payload in the datagram. It is decrypted in place, without the trailing tag.
  size_t off = size_t(p.Payload.data() - datagram.data());
  size_t n = p.Payload.size() - c.tagLen;
  c.enc.XORKeyStream(iv, datagram.data() + off, datagram.data() + off, n);
  // Seq becomes the extended index (ROC ‖ seq), and the tag is cut from Payload.
  p.Seq = uint64_t(roc) << 16 | seq;
  p.Payload = p.Payload.first(n);
  return {};
}

void StreamCipher::EncryptRTCP(std::vector<uint8_t>& buf, const RTCP& p) {
  auto& c = *cipher_->rtcp_;
  size_t at = buf.size();
  // The plain packet is packed first, then room is made for the 4-byte E|index word and the tag.
  p.Pack(buf);
  size_t n = buf.size() - at;
  opt::Grow(buf, 4 + c.tagLen);
  uint8_t* out = buf.data() + at;

  // Only the low 31 bits of p.Seq go out as the SRTCP index.
  uint32_t index = p.Seq & kIndexMask;
  Block iv = c.iv(p.SSRC);
  for (int i = 0; i < 4; i++) iv[10 + i] ^= uint8_t(index >> (24 - 8 * i));
  // Everything after the RTCP head is encrypted and the head stays clear. The E flag is always set
  // on send.
  c.enc.XORKeyStream(iv, out + RTCP::kHeadLen, out + RTCP::kHeadLen, n - RTCP::kHeadLen);
  core::PutU32({out + n, 4}, index | kEBit);

  c.hash.Begin();
  // The tag covers the packet plus the E|index word.
  c.hash.Update(out, n + 4);
  c.hash.Final(tag_);
  std::memcpy(out + n + 4, tag_.data(), c.tagLen);
}

core::Status StreamCipher::DecryptRTCP(RTCP& p, std::span<uint8_t> datagram) {
  auto& c = *cipher_->rtcp_;
  // Needs at least the tag plus the 4-byte E|index word: 14 bytes with a 10-byte tag.
  if (datagram.size() <= c.tagLen + 3 || p.Payload.size() < c.tagLen + 4)
    return core::Fail(ErrMessageTooShort);
  // Unlike RTP, authentication comes first, so the index is read only from an authenticated
  // datagram.
  size_t authLen = datagram.size() - c.tagLen;
  c.hash.Begin();
  c.hash.Update(datagram.data(), authLen);
  c.hash.Final(tag_);
  if (CRYPTO_memcmp(tag_.data(), datagram.data() + authLen, c.tagLen) != 0)
    return core::Fail(ErrBadAuthorizationTag);

  uint32_t word = core::U32(datagram.subspan(authLen - 4));
  uint32_t index = word & kIndexMask;
  // The window changes only for an accepted index; a replayed or too-old one fails here without
  // touching it.
  if (rtcpStarted_ && replayed(rtcpHighest_, rtcpReplay_, index)) return core::Fail(ErrReplayed);
  if (!rtcpStarted_) {
    rtcpStarted_ = true, rtcpHighest_ = index, rtcpReplay_ = 1;
  } else {
    accept(rtcpHighest_, rtcpReplay_, index);
    if (index > rtcpHighest_) rtcpHighest_ = index;
  }

  size_t off = size_t(p.Payload.data() - datagram.data());
  size_t end = authLen - 4;
  // Without the E flag the payload arrived in clear and is only trimmed.
  if (word & kEBit) {
    Block iv = c.iv(p.SSRC);
    for (int i = 0; i < 4; i++) iv[10 + i] ^= uint8_t(index >> (24 - 8 * i));
    c.enc.XORKeyStream(iv, datagram.data() + off, datagram.data() + off, end - off);
  }
  p.Seq = index;
  // Payload ends before the E|index word, dropping the trailer and the tag.
  p.Payload = datagram.subspan(off, end - off);
  return {};
}

}  // namespace rtclib::rtp
