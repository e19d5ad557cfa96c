#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace rtclib::dtls {

// Handshake message types.
inline constexpr uint8_t kHelloRequest = 0;
inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kHelloVerifyRequest = 3;
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kServerKeyExchange = 12;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kServerHelloDone = 14;
inline constexpr uint8_t kCertificateVerify = 15;
inline constexpr uint8_t kClientKeyExchange = 16;
inline constexpr uint8_t kFinished = 20;

inline constexpr size_t kHandshakeHeaderLen = 12;
// The largest message body accepted.
inline constexpr size_t kMaxHandshakeLen = 65536;

// The one cipher suite and SRTP profile this server agrees to.
inline constexpr uint16_t kTLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xC009;
inline constexpr uint16_t kSRTP_AES128_CM_HMAC_SHA1_80 = 0x0001;

// Extensions, and the signalling suite of RFC 5746.
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtUseSRTP = 14;
inline constexpr uint16_t kExtRenegotiationInfo = 0xFF01;
inline constexpr uint16_t kEmptyRenegotiationInfoSCSV = 0x00FF;

inline constexpr uint16_t kCurveSECP256R1 = 0x0017;

// TLS 1.2 signature algorithms (hash, signature).
inline constexpr uint16_t kRSAPKCS1SHA256 = 0x0401;
inline constexpr uint16_t kECDSAP256SHA256 = 0x0403;

// Lower-case hexadecimal without separators.
std::string hexString(std::span<const uint8_t> b);

struct clientHelloMsg;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  msg_type     |                 length (24)                   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |        message_seq            |   fragment_offset (24) ...    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      ...      |             fragment_length (24)              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                          body ...                             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// A message may arrive cut into fragments (RFC 6347 section 4.2.3); a parsed handshakeMessage
// is one fragment, whole when it starts at offset 0 and covers the declared length.
struct handshakeMessage {
  uint8_t Type = 0;
  uint32_t Length = 0;  // of the whole message body
  uint16_t MessageSeq = 0;
  uint32_t FragmentOffset = 0;
  std::span<const uint8_t> Payload;  // the fragment's bytes: the body when whole
  std::span<const uint8_t> Raw;      // header and fragment

  bool Whole() const { return FragmentOffset == 0 && Payload.size() == Length; }

  std::optional<clientHelloMsg> ParseClientHello() const;
  std::string String() const;
};

// Exactly one fragment that fills b.
core::Result<handshakeMessage> parseHandshake(std::span<const uint8_t> b);
// The fragments of one record's payload, which they must fill exactly: bytes behind a
// fragment that do not make another whole fragment are an error, never part of a message.
core::Result<std::vector<handshakeMessage>> parseHandshakeFragments(std::span<const uint8_t> b);

// Frames a whole, unfragmented message.
std::vector<uint8_t> frameHandshake(uint8_t type, uint16_t messageSeq, std::span<const uint8_t> body);

struct clientHelloMsg {
  std::span<const uint8_t> Raw;
  uint16_t Vers = 0;
  std::span<const uint8_t> Random, SessionID, Cookie;
  std::vector<uint16_t> CipherSuites;
  std::span<const uint8_t> CompressionMethods;
  std::vector<uint16_t> ProtectionProfiles;
  // The client asked for RFC 5746 (extension or signalling suite).
  bool SecureRenegotiation = false;
  // The named groups of supported_groups; absent, the client takes any curve (RFC 8422 4).
  std::optional<std::vector<uint16_t>> SupportedGroups;

  std::string String() const;
};

// The body of a ClientHello, or nothing when it is malformed.
std::optional<clientHelloMsg> ParseClientHello(std::span<const uint8_t> body);

bool containsCipherSuite(std::span<const uint16_t> list, uint16_t id);
bool containsProtectionProfile(std::span<const uint16_t> list, uint16_t id);

struct serverHelloMsg {
  uint16_t Vers = 0xFEFD;
  std::array<uint8_t, 32> Random{};
  std::vector<uint8_t> SessionID;
  uint16_t CipherSuite = kTLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA;
  uint8_t CompressionMethod = 0;
  // use_srtp with the chosen profile (last two bytes before the MKI) and an empty MKI.
  std::vector<uint8_t> UseSRTPExt{0x00, 0x0E, 0x00, 0x05, 0x00, 0x02, 0x00, 0x01, 0x00};
  void SetSRTPProfile(uint16_t profile) {
    UseSRTPExt[6] = uint8_t(profile >> 8);
    UseSRTPExt[7] = uint8_t(profile);
  }
  // An empty renegotiation_info, answered only to clients that ask (RFC 5746).
  bool SecureRenegotiation = false;

  std::vector<uint8_t> marshal() const;
  std::string String() const;
};

struct certificateMsg {
  std::vector<std::vector<uint8_t>> Certificates;
  std::vector<uint8_t> marshal() const;
  std::string String() const;
};
// The DER certificates of a Certificate body.
core::Result<certificateMsg> parseCertificate(std::span<const uint8_t> body);

struct certificateRequestMsg {
  std::vector<uint8_t> CertificateTypes{64, 1};  // ecdsa_sign, rsa_sign
  std::vector<uint16_t> SupportedSignatureAlgorithms{kRSAPKCS1SHA256, kECDSAP256SHA256};
  std::vector<std::vector<uint8_t>> CertificateAuthorities;
  std::vector<uint8_t> marshal() const;
  std::string String() const;
};

struct certificateVerifyMsg {
  uint16_t Algorithm = 0;
  std::span<const uint8_t> Signature;
};
core::Result<certificateVerifyMsg> parseCertificateVerify(std::span<const uint8_t> body);

}  // namespace rtclib::dtls
