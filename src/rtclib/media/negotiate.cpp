/*
 * Produces our side of the SDP: single-format offer sections, and an answer to a remote offer
 * together with the ICE credentials, SRTP keys, sources and send and receive plans the connection
 * applies. Negotiate first looks for a usable SDES crypto line. It then answers every remote
 * section in order, each starting inactive and taking a mirrored mode, formats and sources only
 * when the local stream has a matching format and track. Plans are keyed by SSRC and built from
 * the same source copies put into LocalSources.
 */
#include "rtclib/media/negotiate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "rtclib/media/attr.h"

namespace rtclib::media {

namespace {

constexpr int kDiscardPort = 9;  // RFC 8839: the port of a section carried by ICE
constexpr std::string_view kProto = "UDP/TLS/RTP/SAVPF";
constexpr std::string_view kUser = "zarn";
constexpr std::string_view kInactive = "inactive";
constexpr int64_t kReceiveBitrate = 500000;

// Only SSRC, CName, MSID and Label are copied, into a new non-const source separate from the
// track's shared const one.
std::shared_ptr<rtp::Source> copySource(const rtp::Source& s) {
  auto c = std::make_shared<rtp::Source>();
  c->SSRC = s.SSRC;
  c->CName = s.CName;
  c->MSID = s.MSID;
  c->Label = s.Label;
  return c;
}

void addSourceAttrs(Media& m, const rtp::Source& s) {
  for (auto& a : s.Attrs()) m.Attributes.push_back({std::move(a.Key), std::move(a.Value)});
}

std::shared_ptr<const rtp::Source> findTrack(const Local& local, const std::string& name) {
  if (local.Stream == nullptr) return nullptr;
  auto it = local.Stream->Tracks.find(name);
  return it == local.Stream->Tracks.end() ? nullptr : it->second;
}

bool hasAttr(const Media& m, std::string_view name) {
  return std::ranges::any_of(m.Attributes, [&](const Attr& a) { return a.Name == name; });
}

// The tag comes from the caller so that an answer can echo the offer's; offers pass 0.
CryptoAttr ourCrypto(const Local& local, int tag) {
  return CryptoAttr{tag, rtp::DefaultProtectionProfile, {local.Master.begin(), local.Master.end()}};
}

}  // namespace

Session NewSession(const std::string& id) {
  Session s;
  s.Origin.Username = kUser;
  s.Name = id;
  s.Connection = Connection{};
  s.Attributes = {{"msid-semantic", " WMS *"}, {"ice-options", "trickle"}};
  return s;
}

Media CreateMediaOffer(const Local& local, const std::string& mode, const std::string& mid,
                       const Format& format) {
  Media m;
  m.Type = mid;
  m.Port = kDiscardPort;
  m.Proto = kProto;
  // Without a track named like the format, the section stays inactive, with no sources or
  // candidates.
  m.Mode = kInactive;
  m.Format = {format};
  m.Attributes = {{"rtcp-mux", ""},
                  {"mid", mid},
                  {"ice-ufrag", local.ID},
                  {"ice-pwd", local.Password},
                  {"setup", "actpass"}};
  if (local.PresetCipher)
    m.Attributes.push_back({"crypto", ourCrypto(local, 0).String()});
  else
    m.Attributes.push_back({"fingerprint", local.Fingerprint});
  if (auto track = findTrack(local, format.Name)) {
    m.Mode = mode;
    addSourceAttrs(m, *track);
    for (const auto& c : local.Candidates) m.Attributes.push_back({"candidate", c});
  }
  return m;
}

std::string MirrorMode(const std::string& mode) {
  if (mode == "recvonly") return "sendonly";
  if (mode == "sendonly") return "recvonly";
  return mode;
}

core::Result<Negotiation> Negotiate(const Session& remote, const Local& local) {
  Negotiation n;
  n.Answer = NewSession(local.ID);
  n.LocalUfrag = local.ID;
  n.LocalPassword = local.Password;
  n.RemoteUfrag = GetAttr(remote, "ice-ufrag");
  n.RemotePassword = GetAttr(remote, "ice-pwd");
  n.Username = n.RemoteUfrag + ":" + n.LocalUfrag;
  n.RemoteFingerprint = GetAttr(remote, "fingerprint");

  // SDES: the first usable crypto line of any section gives the incoming keys; session-level
  // lines are not looked at.
  std::optional<std::string> answerCrypto;
  // Kept only for the error. An offer without crypto lines leaves it empty, and DTLS keys are
  // used.
  std::optional<core::Error> lastFailure;
  for (const auto& m : remote.Media) {
    for (const auto& a : m.Attributes) {
      if (a.Name != "crypto") continue;
      auto c = ParseCryptoAttr(a.Value);
      if (!c) {
        lastFailure = c.error();
        continue;
      }
      auto cipher = rtp::NewCipher(c->Profile, c->Master);
      if (!cipher) {
        lastFailure = cipher.error();
        continue;
      }
      n.Cipher = *cipher;
      answerCrypto = ourCrypto(local, c->Tag).String();
      break;
    }
    // Leaves the outer loop too, so later crypto lines are never parsed, even malformed ones.
    if (answerCrypto) break;
  }
  if (!answerCrypto && lastFailure) return core::Fail(*lastFailure);

  std::vector<std::string> mids;
  for (const auto& rm : remote.Media) {
    // Port 0 rejects a section (RFC 3264), unless it only waits to join the bundle (RFC 8843).
    bool rejected = rm.Port == 0 && !hasAttr(rm, "bundle-only");
    Media m;
    m.Type = rm.Type;
    m.Port = rejected ? 0 : kDiscardPort;
    m.Proto = rm.Proto;
    m.Format = rm.Format;
    m.FormatTokens = rm.FormatTokens;
    m.Mode = kInactive;
    m.Attributes.push_back({"rtcp-mux", ""});
    for (const auto& a : rm.Attributes) {
      // Only the first mid of a section is copied.
      if (a.Name != "mid") continue;
      m.Attributes.push_back({"mid", a.Value});
      if (!rejected) mids.push_back(a.Value);
      break;
    }
    m.Attributes.push_back({"ice-ufrag", local.ID});
    m.Attributes.push_back({"ice-pwd", local.Password});
    for (const auto& c : local.Candidates) m.Attributes.push_back({"candidate", c});
    // Every answered section gets the same crypto line. Without SDES we give our fingerprint and
    // take the passive DTLS role.
    if (answerCrypto) {
      m.Attributes.push_back({"crypto", *answerCrypto});
    } else {
      m.Attributes.push_back({"fingerprint", local.Fingerprint});
      m.Attributes.push_back({"setup", "passive"});
    }
    n.Answer.Media.push_back(std::move(m));
    // Taken after the move because m is left moved-from; it stays valid only until the next
    // push_back.
    auto& am = n.Answer.Media.back();

    if ((rm.Type != "audio" && rm.Type != "video") || local.Stream == nullptr || rejected) continue;
    // The local formats are the available list, so their order decides; the remote payload type is
    // kept.
    auto format = SelectFormat(rm.Format, local.Stream->Formats);
    if (!format) continue;
    auto track = findTrack(local, format->Name);
    if (!track) {
      opt::Printf(local.Log, "no formats available for {}", rm.Type);
      continue;
    }
    // A remote sendonly becomes our recvonly and gives receivers only; sendrecv gives both plans,
    // and inactive or an empty mode gives none.
    am.Mode = MirrorMode(rm.Mode);
    am.Format = SelectCompatibleFormats(rm.Format, *format);
    if (am.Format.empty()) {
      am.Format = {*format};
      am.Format[0].Feedback = SelectFeedbacks(format->Feedback);
    }
    if (rm.Type == "video")
      opt::Printf(local.Log, "{} params: [{}]", am.Mode, fmt::join(am.Format[0].Params, " "));
    addSourceAttrs(am, *track);

    // Each matched section adds a source copy to LocalSources, even when the mode yields no plan.
    auto localSource = copySource(*track);
    std::vector<rtp::Attr> ssrcAttrs;
    for (const auto& a : rm.Attributes)
      if (a.Name == "ssrc") ssrcAttrs.push_back({a.Name, a.Value});
    auto remoteSources = rtp::NewSources(ssrcAttrs);
    n.LocalSources.push_back(localSource);
    for (const auto& [ssrc, src] : remoteSources) n.RemoteSources.push_back(src);

    if (am.Mode == "recvonly" || am.Mode == "sendrecv") {
      // All remote SSRCs of the section share one local source. A repeated SSRC in a later section
      // replaces the earlier plan.
      for (const auto& [ssrc, src] : remoteSources)
        n.Receivers[ssrc] = ReceivePlan{localSource, src, format->Name, *format, kReceiveBitrate};
    }
    // The sender takes the best answer format, so it sends with the remote's payload type.
    if (am.Mode == "sendonly" || am.Mode == "sendrecv")
      n.Senders[localSource->SSRC] = SendPlan{localSource, format->Name, am.Format[0], true};
  }
  n.Answer.Attributes.push_back({"group", fmt::format("BUNDLE {}", fmt::join(mids, " "))});
  return n;
}

}  // namespace rtclib::media
