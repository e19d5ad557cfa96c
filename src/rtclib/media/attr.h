#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rtclib/media/sdp.h"

namespace rtclib::media {

// "bad candidate attribute"
extern const core::Error ErrBadCandidate;
// "bad crypto attribute", "bad crypto tag", "unsupported crypto profile"
extern const core::Error ErrBadCrypto;
extern const core::Error ErrBadCryptoTag;
extern const core::Error ErrUnsupportedCryptoProfile;

// The value of the first attribute with that name at session level, else in each media
// section in order; empty when there is none.
std::string GetAttr(const Session& s, std::string_view name);

// The value of a "candidate" attribute (RFC 8839):
// <foundation> <component> <transport> <priority> <address> <port> typ <type> [<name> <value>]...
struct CandidateAttr {
  std::string Foundation{};
  int Component = 0;
  std::string Transport{};
  uint32_t Priority = 0;
  std::string Address{};
  int Port = 0;
  std::string Type{};
  std::string RAddress{};
  int RPort = 0;
  std::string TCPType{};

  // The transport is printed in upper case.
  std::string String() const;
};

core::Result<CandidateAttr> ParseCandidateAttr(std::string_view value);

// The value of a "crypto" attribute (RFC 4568 SDES): <tag> <suite> inline:<key||salt>[;...].
struct CryptoAttr {
  int Tag = 0;
  uint16_t Profile = 0;           // SRTP protection profile: 1 _80, 2 _32
  std::vector<uint8_t> Master{};  // master key followed by master salt; a secret, never logged

  std::string String() const;
};

// Key parameters with a lifetime or key index ("|2^31", "|1:4") are refused: we use neither.
core::Result<CryptoAttr> ParseCryptoAttr(std::string_view value);

// The suite name of a profile, empty for an unknown one.
std::string_view CryptoSuite(uint16_t profile);

// Standard Base64 with padding, and its strict inverse (false on anything else).
std::string Base64(std::span<const uint8_t> b);
bool DecodeBase64(std::string_view s, std::vector<uint8_t>& out);

}  // namespace rtclib::media
