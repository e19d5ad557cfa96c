/*
 * Connects media::Negotiate to a stream and an RTP session. NegotiationTracks copies each track's
 * source so negotiation can read them. ApplyNegotiation then checks every plan against the stream
 * before it adds sources to the session or makes any Sender or Receiver.
 */
#include "rtclib/rtc/negotiation.h"

#include <fmt/format.h>

#include <string>

namespace rtclib::rtc {

// A format whose name has no track stays in Formats but gets no entry in Tracks.
media::StreamTracks NegotiationTracks(const Stream& stream) {
  media::StreamTracks out;
  out.Formats = stream.Formats();
  for (const auto& f : out.Formats) {
    auto t = stream.TrackByName(f.Name);
    if (!t) continue;
    // A fresh Source gets only the identifying fields, so negotiation cannot change the track's
    // own source.
    auto s = std::make_shared<rtp::Source>();
    s->SSRC = t->Source.SSRC;
    s->CName = t->Source.CName;
    s->MSID = t->Source.MSID;
    s->Label = t->Source.Label;
    out.Tracks[f.Name] = std::move(s);
  }
  return out;
}

core::Result<Negotiated> ApplyNegotiation(const media::Negotiation& n, rtp::Session& session, const Stream& stream,
                                          Origin owner) {
  // Every plan is checked first, so that a refused negotiation leaves the session untouched.
  std::map<std::string, std::shared_ptr<Track>> tracks;
  // Looks each track up once and caches it; the second phase's tracks.at relies on every plan's
  // track having passed through here.
  auto track = [&](const std::string& name) -> core::Status {
    if (tracks.contains(name)) return {};
    auto t = stream.TrackByName(name);
    if (!t) return core::Fail(fmt::format("rtc: stream {} has no track {}", stream.Name, name));
    tracks[name] = std::move(t);
    return {};
  };
  // Senders need only a local source, while receivers need both local and remote.
  for (const auto& [ssrc, plan] : n.Senders) {
    if (!plan.Local) return core::Fail(fmt::format("rtc: sender {} has no local source", ssrc));
    if (auto st = track(plan.Track); !st) return core::Fail(st.error());
  }
  for (const auto& [ssrc, plan] : n.Receivers) {
    if (!plan.Local || !plan.Remote) return core::Fail(fmt::format("rtc: receiver {} lacks a source", ssrc));
    if (auto st = track(plan.Track); !st) return core::Fail(st.error());
  }
  for (const auto& s : n.LocalSources) {
    if (!s) return core::Fail("rtc: negotiated local source missing");
  }
  for (const auto& s : n.RemoteSources) {
    if (!s) return core::Fail("rtc: negotiated remote source missing");
  }

  // From here on nothing can fail, so a refused negotiation has left session as it was.
  for (const auto& s : n.LocalSources) session.AddLocal(s);
  for (const auto& s : n.RemoteSources) session.AddRemote(s);
  Negotiated out;
  for (const auto& [ssrc, plan] : n.Senders) {
    auto s = std::make_shared<Sender>(session, plan.Local, tracks.at(plan.Track), plan.Format, owner);
    s->Enabled = plan.Enabled;
    out.Senders.emplace(ssrc, std::move(s));
  }
  for (const auto& [ssrc, plan] : n.Receivers) {
    auto r = std::make_shared<Receiver>(session, plan.Local, plan.Remote, tracks.at(plan.Track), plan.Format);
    r->Bitrate = plan.Bitrate;
    out.Receivers.emplace(ssrc, std::move(r));
  }
  return out;
}

}  // namespace rtclib::rtc
