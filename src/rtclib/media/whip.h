#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/media/attr.h"
#include "rtclib/media/sdp.h"

namespace rtclib::media {

extern const core::Error ErrAnswerNoVideo;        // "sdp: the answer accepts no H264 video"
extern const core::Error ErrAnswerNoFingerprint;  // "sdp: the answer has no sha-256 fingerprint"
extern const core::Error ErrAnswerNoICECreds;     // "sdp: the answer has no ICE credentials"
extern const core::Error ErrAnswerSetup;          // "sdp: the answer's setup is not active or passive"

// The header extension of transport-wide sequence numbers.
inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What a standard (WHIP) offer of one sending H.264 video section carries.
struct StandardOffer {
  std::string SessionName;  // "-" when empty
  std::string Ufrag, Password;
  std::string Fingerprint;  // "sha-256 AB:CD:..."
  std::vector<CandidateAttr> Candidates;
  uint8_t Payload = 96;
  uint8_t RTXPayload = 97;  // 0: no rtx offered
  std::string ProfileLevelID = "42e01f";
  uint8_t TransportCCID = 1;  // extmap id of the transport-wide sequence number
  uint32_t SSRC = 0, RTXSSRC = 0;
  std::string CName = "stream", MSID = "stream", Track = "video";
};

// One BUNDLEd, rtcp-muxed, sendonly video section with DTLS-SRTP (setup:actpass), the ICE
// credentials and gathered candidates (ice-options without trickle), H264 packetization-mode=1
// with the given profile-level-id, nack, nack pli, ccm fir, goog-remb, transport-cc and the
// transport-wide sequence number extension; rtx when RTXPayload is set.
Session CreateStandardOffer(const StandardOffer& o);

// What a standard answer says that the sender needs.
struct StandardAnswer {
  std::string Ufrag, Password;
  std::string Fingerprint;  // "sha-256 ..." as written
  std::string Setup;        // "active" or "passive" ("actpass" is taken as "active": we then serve)
  std::vector<CandidateAttr> Candidates;
  uint8_t Payload = 0;                   // the accepted H264 payload type
  std::optional<uint8_t> RTXPayload;     // when rtx for it is accepted
  std::optional<uint8_t> TransportCCID;  // when the extension is accepted
  bool TransportCC = false;              // rtcp-fb transport-cc accepted
  bool NACK = false, PLI = false, FIR = false, REMB = false;
  bool ICELite = false;
};

// Reads the first video section of an answer to CreateStandardOffer (session-level attributes
// apply to every section). Candidates that do not parse are left out.
core::Result<StandardAnswer> ParseStandardAnswer(const Session& answer);

}  // namespace rtclib::media
