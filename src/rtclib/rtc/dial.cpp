/*
 * Runs the client side of signalling. The SDP offer is POSTed over HTTP and a 2xx body is taken as
 * the answer, which is negotiated on peer. A TCP connection is then opened to the answer's first
 * TCP candidate, and the framed connection is handed to peer.Serve. One deadline from
 * settings.Timeout is taken before the request, so the TCP dial only gets what the HTTP exchange
 * left of it.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/clip.h"
#include "net/http.h"
#include "net/tcp.h"
#include "rtclib/media/attr.h"
#include "rtclib/rtc/peer_conn.h"

namespace rtclib::rtc {

// Session-level attributes are searched first, then each media section in order, and the first
// candidate whose transport is "tcp" in any case wins. A candidate line that fails to parse
// returns its error at once, even when a later line would be a TCP candidate. No TCP candidate at
// all gives ErrBadCandidate.
core::Result<media::CandidateAttr> TCPCandidate(const media::Session& answer) {
  // nullopt means these attributes hold no TCP candidate, so the search goes on; a value is either
  // the candidate or a parse error, and it ends the search.
  auto pick = [](const std::vector<media::Attr>& attrs) -> std::optional<core::Result<media::CandidateAttr>> {
    for (const auto& a : attrs) {
      if (a.Name != "candidate") continue;
      auto c = media::ParseCandidateAttr(a.Value);
      if (!c) return core::Result<media::CandidateAttr>(core::Fail(c.error()));
      std::string t = c->Transport;
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      if (t == "tcp") return c;
    }
    return std::nullopt;
  };
  if (auto c = pick(answer.Attributes)) return *c;
  for (const auto& m : answer.Media) {
    if (auto c = pick(m.Attributes)) return *c;
  }
  return core::Fail(media::ErrBadCandidate);
}

core::Result<media::Session> Dial(PeerConn& peer, const std::string& url, const std::string& agent,
                                  const media::Session& offer, const DialSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.Timeout;

  net::HttpRequest req;
  req.Method = "POST";
  req.Url = url;
  req.Headers = {{"Content-Type", "application/sdp"}, {"User-Agent", agent}};
  req.Body = media::Write(offer);
  // Bounds how large an answer body the client will accept.
  req.MaxBody = settings.MaxAnswer;
  auto resp = net::HttpClient(settings.Timeout).Do(req);
  if (!resp) return core::Fail(resp.error());
  // Whatever a refusing server sends is no answer: its status line says why.
  if (resp->StatusCode < 200 || resp->StatusCode > 299)
    return core::Fail(fmt::format("signalling: {}", core::Clip(resp->Status)), core::ErrorKind::Status,
                      resp->StatusCode);

  auto answer = media::Parse(resp->Body);
  if (!answer) return core::Fail(answer.error());
  // Negotiate only accepts a peer still in the "idle" state, so a peer can be dialled once.
  if (auto n = peer.Negotiate(*answer); !n) return core::Fail(n.error());

  auto cand = TCPCandidate(*answer);
  if (!cand) return core::Fail(cand.error());
  // For example, with a 10 s Timeout and an HTTP exchange that took 7.5 s, the TCP dial gets 2500
  // ms; if nothing is left, the dial is not tried.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return core::Fail("signalling: timed out", core::ErrorKind::Timeout);
  auto tcp = net::DialTcp(cand->Address, std::to_string(cand->Port), left);
  if (!tcp) return core::Fail(tcp.error());
  // Only a positive setting is applied, and a failure to apply it does not stop the dial.
  if (settings.SocketSendBuffer > 0) (void)(*tcp)->SetSendBuffer(settings.SocketSendBuffer);

  FrameConnSettings fs = peer.Settings().Frame;
  // The peer's frame settings are used, but the send buffer's initial capacity is fixed here
  // whatever they say.
  fs.SendBuffer = 2048;
  auto conn = std::make_shared<FrameConn>(std::move(*tcp), fs);
  // A peer closed meanwhile (by its owner, or by its liveness rule) refuses the connection.
  if (auto st = peer.Serve(conn); !st) return core::Fail(st.error());
  // The caller gets the parsed answer only after peer.Serve has accepted the connection.
  return *answer;
}

}  // namespace rtclib::rtc
