/*
 * Builds the SDP offer of one sending H.264 video section from a StandardOffer and reads the
 * answer back into a StandardAnswer. CreateStandardOffer only fills a Session, and
 * ParseStandardAnswer takes one that has already been parsed. The reader picks the first active
 * video section, then its first H264 format with packetization-mode 1. It then looks up that
 * format's rtx, feedback, header extension, ICE, DTLS and candidate lines, with session-level
 * attributes standing in for missing section ones.
 */
#include "rtclib/media/whip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "rtclib/media/format.h"

namespace rtclib::media {

const core::Error ErrAnswerNoVideo("sdp: the answer accepts no H264 video");
const core::Error ErrAnswerNoFingerprint("sdp: the answer has no sha-256 fingerprint");
const core::Error ErrAnswerNoICECreds("sdp: the answer has no ICE credentials");
const core::Error ErrAnswerSetup("sdp: the answer's setup is not active or passive");

namespace {

// ParseStandardAnswer checks the answer for each of these same five strings.
const std::vector<std::string> kFeedback{"nack", "nack pli", "ccm fir", "goog-remb", "transport-cc"};

// Strings of different lengths are unequal at once, so no character is read past either end; bytes
// pass through unsigned char before tolower.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only whole decimal text counts: "96" gives 96, while "", "96x" or a value out of int range give
// nullopt.
std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of the first attribute called name in the section, else at session level.
std::string attr(const Session& s, const Media& m, std::string_view name) {
  for (const auto& a : m.Attributes)
    if (a.Name == name) return a.Value;
  for (const auto& a : s.Attributes)
    if (a.Name == name) return a.Value;
  return "";
}

bool hasAttr(const Session& s, const Media& m, std::string_view name) {
  auto has = [&](const std::vector<Attr>& attrs) {
    return std::any_of(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.Name == name; });
  };
  return has(m.Attributes) || has(s.Attributes);
}

// Whole strings are compared, so "nack" does not match a "nack pli" line.
bool hasFeedback(const Format& f, std::string_view fb) {
  return std::any_of(f.Feedback.begin(), f.Feedback.end(),
                     [&](const std::string& x) { return equalFold(x, fb); });
}

}  // namespace

Session CreateStandardOffer(const StandardOffer& o) {
  Session s;
  s.Origin.Username = "-";
  s.Origin.SessionID = 0;
  s.Origin.SessionVersion = 2;
  s.Name = o.SessionName.empty() ? "-" : o.SessionName;
  // BUNDLE 0 names the only section by the mid set below, so the two must stay equal.
  s.Attributes = {{"group", "BUNDLE 0"}, {"msid-semantic", " WMS " + o.MSID}};

  Media m;
  m.Type = "video";
  m.Port = 9;
  m.Proto = "UDP/TLS/RTP/SAVPF";
  m.Mode = "sendonly";
  m.Connection = Connection{"IN", "IP4", "0.0.0.0"};

  Format h264;
  h264.Payload = o.Payload;
  h264.Name = "H264";
  h264.ClockRate = 90000;
  h264.Feedback = kFeedback;
  h264.Params = {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + o.ProfileLevelID};
  m.Format.push_back(h264);
  // The apt parameter names the H264 payload: Payload 96 gives "apt=96", which ParseStandardAnswer
  // uses to find the answered rtx.
  if (o.RTXPayload != 0) {
    Format rtx;
    rtx.Payload = o.RTXPayload;
    rtx.Name = "rtx";
    rtx.ClockRate = 90000;
    rtx.Params = {fmt::format("apt={}", o.Payload)};
    m.Format.push_back(rtx);
  }

  m.Attributes = {
      {"mid", "0"},
      {"rtcp-mux", ""},
      {"ice-ufrag", o.Ufrag},
      {"ice-pwd", o.Password},
      {"fingerprint", o.Fingerprint},
      {"setup", "actpass"},
      {"extmap", fmt::format("{} {}", o.TransportCCID, kTransportCCURI)},
      {"msid", o.MSID + " " + o.Track},
  };
  if (o.RTXPayload != 0 && o.RTXSSRC != 0)
    m.Attributes.push_back({"ssrc-group", fmt::format("FID {} {}", o.SSRC, o.RTXSSRC)});
  for (uint32_t ssrc : {o.SSRC, o.RTXSSRC}) {
    // Zero SSRCs are left out, and so is RTXSSRC when no rtx is offered; with SSRC 1111, RTXSSRC
    // 2222 and rtx on, four ssrc lines result.
    if (ssrc == 0 || (ssrc == o.RTXSSRC && o.RTXPayload == 0)) continue;
    m.Attributes.push_back({"ssrc", fmt::format("{} cname:{}", ssrc, o.CName)});
    m.Attributes.push_back({"ssrc", fmt::format("{} msid:{} {}", ssrc, o.MSID, o.Track)});
  }
  for (const auto& c : o.Candidates) m.Attributes.push_back({"candidate", c.String()});
  // Every candidate is in the offer: nothing trickles after it.
  m.Attributes.push_back({"end-of-candidates", ""});
  s.Media.push_back(std::move(m));
  return s;
}

core::Result<StandardAnswer> ParseStandardAnswer(const Session& answer) {
  const Media* video = nullptr;
  for (const auto& m : answer.Media) {
    // A port of 0 marks a rejected section in an answer, so the first video section with a nonzero
    // port is taken and later ones are ignored.
    if (m.Type == "video" && m.Port != 0) {
      video = &m;
      break;
    }
  }
  if (video == nullptr) return core::Fail(ErrAnswerNoVideo);
  const Media& m = *video;

  StandardAnswer a;
  const Format* h264 = nullptr;
  // Formats without a packetization-mode parameter, or with any value but "1", are passed over; if
  // none is left the answer counts as having no video.
  for (const auto& f : m.Format) {
    if (!equalFold(f.Name, "H264")) continue;
    auto params = ParseParams(f);
    auto mode = params.find("packetization-mode");
    if (mode == params.end() || mode->second != "1") continue;
    h264 = &f;
    break;
  }
  if (h264 == nullptr) return core::Fail(ErrAnswerNoVideo);
  a.Payload = h264->Payload;
  a.NACK = hasFeedback(*h264, "nack");
  a.PLI = hasFeedback(*h264, "nack pli");
  a.FIR = hasFeedback(*h264, "ccm fir");
  a.REMB = hasFeedback(*h264, "goog-remb");
  a.TransportCC = hasFeedback(*h264, "transport-cc");
  // A nullopt from number never equals the payload, so an rtx with a malformed apt is never
  // chosen.
  for (const auto& f : m.Format) {
    if (!equalFold(f.Name, "rtx")) continue;
    auto params = ParseParams(f);
    auto apt = params.find("apt");
    if (apt != params.end() && number(apt->second) == int(a.Payload)) {
      a.RTXPayload = f.Payload;
      break;
    }
  }
  // For "3/sendonly <uri> x", id becomes "3" and rest the URI; the loop does not stop, so the last
  // matching line wins.
  for (const auto& at : m.Attributes) {
    if (at.Name != "extmap") continue;
    // "<id>[/<direction>] <uri> [<attributes>]"
    auto space = at.Value.find(' ');
    if (space == std::string::npos) continue;
    std::string_view id(at.Value.data(), space), rest = std::string_view(at.Value).substr(space + 1);
    id = id.substr(0, id.find('/'));
    rest = rest.substr(0, rest.find(' '));
    auto n = number(id);
    // One-byte header extensions: ids 1..14.
    if (rest == kTransportCCURI && n && *n >= 1 && *n <= 14) a.TransportCCID = uint8_t(*n);
  }

  // An empty value counts as missing, whether the line is absent or written as a flag.
  a.Ufrag = attr(answer, m, "ice-ufrag");
  a.Password = attr(answer, m, "ice-pwd");
  if (a.Ufrag.empty() || a.Password.empty()) return core::Fail(ErrAnswerNoICECreds);
  a.Fingerprint = attr(answer, m, "fingerprint");
  // Only the first eight characters are checked, the hash name and its blank, in any case.
  if (a.Fingerprint.size() < 8 || !equalFold(a.Fingerprint.substr(0, 8), "sha-256 "))
    return core::Fail(ErrAnswerNoFingerprint);
  a.Setup = attr(answer, m, "setup");
  if (a.Setup == "actpass") a.Setup = "active";
  if (a.Setup != "active" && a.Setup != "passive") return core::Fail(ErrAnswerSetup);
  a.ICELite = hasAttr(answer, m, "ice-lite");
  // Session-level candidates come first, then the section's.
  auto candidates = [&](const std::vector<Attr>& attrs) {
    for (const auto& at : attrs) {
      if (at.Name != "candidate") continue;
      if (auto c = ParseCandidateAttr(at.Value)) a.Candidates.push_back(*c);
    }
  };
  candidates(answer.Attributes);
  candidates(m.Attributes);
  return a;
}

}  // namespace rtclib::media
