#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/rtp.h"

namespace rtclib::rtp {

// SRTP protection profiles of RFC 5764 (AES-128 counter mode with HMAC-SHA1).
inline constexpr uint16_t ProfileAES128CMHMACSHA1_80 = 0x0001;
inline constexpr uint16_t ProfileAES128CMHMACSHA1_32 = 0x0002;
inline constexpr uint16_t DefaultProtectionProfile = ProfileAES128CMHMACSHA1_80;

struct ProtectionProfile {
  uint16_t ID;
  int KeyLen;
  int SaltLen;
  int AuthKeyLen;
  int TagLen;      // SRTP
  int RTCPTagLen;  // SRTCP
};

// The profile with that number, or null.
const ProtectionProfile* FindProtectionProfile(uint16_t id);

// 30 random bytes (16 key, 14 salt), drawn once per process; used when keys travel in the SDP.
std::span<const uint8_t> DefaultMasterKey();

namespace detail {
struct CipherContext;
// The primitives under the ciphers, open for known-answer tests (RFC 3711 appendix B).
void AESCounterXOR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv, std::span<uint8_t> data);
void DeriveSessionKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt, uint8_t label,
                      std::span<uint8_t> out);
}  // namespace detail

// Session keys of one direction (RFC 3711 key derivation with rate 0). Not for concurrent
// use: one task packs, or one task parses, with a given cipher. Key material never leaves it.
class Cipher {
 public:
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  const ProtectionProfile& Profile() const { return profile_; }

 private:
  friend class StreamCipher;
  friend core::Result<std::shared_ptr<Cipher>> NewCipher(const ProtectionProfile&, std::span<const uint8_t>,
                                                         std::span<const uint8_t>);
  explicit Cipher(const ProtectionProfile& p);

  ProtectionProfile profile_;
  std::unique_ptr<detail::CipherContext> rtp_;
  std::unique_ptr<detail::CipherContext> rtcp_;
};

// From master key ‖ master salt.
core::Result<std::shared_ptr<Cipher>> NewCipher(uint16_t profile, std::span<const uint8_t> master);
core::Result<std::shared_ptr<Cipher>> NewCipher(const ProtectionProfile& profile,
                                                std::span<const uint8_t> key, std::span<const uint8_t> salt);

// Fills its area with exported keying material (DTLS-SRTP, RFC 5764 section 4.2).
using ExportFunc = std::function<core::Status(std::span<uint8_t>)>;
struct CipherPair {
  std::shared_ptr<Cipher> Client;
  std::shared_ptr<Cipher> Server;
};
core::Result<CipherPair> NewCipherExport(uint16_t profile, const ExportFunc& exportKeys);

// Per-SSRC state of one direction: rollover counter, highest sequence number and the replay
// windows (RFC 3711 section 3.3.2; 64 packets, like libsrtp).
class StreamCipher {
 public:
  StreamCipher(std::shared_ptr<Cipher> cipher, uint32_t ssrc) : cipher_(std::move(cipher)), ssrc_(ssrc) {}

  uint32_t SSRC() const { return ssrc_; }
  const rtp::Cipher& Keys() const { return *cipher_; }
  uint32_t ROC() const { return roc_; }
  uint16_t HighestSeq() const { return seq_; }

  // Appends the protected packet. Nothing is allocated beyond the buffer's growth.
  void EncryptRTP(std::vector<uint8_t>& buf, const RTP& p);
  // Authenticates and decrypts p (parsed from datagram) in place. A refused packet changes
  // neither the packet nor the stream state.
  core::Status DecryptRTP(RTP& p, std::span<uint8_t> datagram);
  void EncryptRTCP(std::vector<uint8_t>& buf, const RTCP& p);
  core::Status DecryptRTCP(RTCP& p, std::span<uint8_t> datagram);

  // Back to the state of a new stream.
  void Reset();

 private:
  std::shared_ptr<Cipher> cipher_;
  uint32_t ssrc_;
  std::array<uint8_t, 20> tag_{};  // HMAC output scratch
  bool started_ = false;
  uint32_t roc_ = 0;
  uint16_t seq_ = 0;
  uint64_t replay_ = 0;  // bit i: index (roc_ << 16 | seq_) - i was accepted
  bool rtcpStarted_ = false;
  uint32_t rtcpHighest_ = 0;
  uint64_t rtcpReplay_ = 0;
};

// Packers that protect while packing.
struct SRTP {
  RTP Packet;
  std::shared_ptr<StreamCipher> Stream;
  size_t Len() const { return Packet.Len() + size_t(Stream->Keys().Profile().TagLen); }
  void Pack(std::vector<uint8_t>& buf) const { Stream->EncryptRTP(buf, Packet); }
  std::string String() const { return Packet.String(); }
  void Reset() const { Stream->Reset(); }
};

struct SRTCP {
  RTCP Packet;
  std::shared_ptr<StreamCipher> Stream;
  void Pack(std::vector<uint8_t>& buf) const { Stream->EncryptRTCP(buf, Packet); }
  std::string String() const { return Packet.String(); }
  void Reset() const { Stream->Reset(); }
};

}  // namespace rtclib::rtp
