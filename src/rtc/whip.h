#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"

// The signalling side of WHIP (WebRTC-HTTP ingestion): the offer POSTed to the endpoint, the
// session resource it creates, and that resource's DELETE at the end.
namespace rtc {

// Limits of the WHIP exchange; tests shrink them.
struct WhipSettings {
  // The whole offer exchange, redirects included, and each request in it.
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(10)};
  // The DELETE at the end of a share: a gone server must not hold up the stream's close.
  std::chrono::milliseconds DeleteTimeout{std::chrono::seconds(2)};
  int MaxRedirects = 4;
  // An SDP answer is a few kilobytes; the bounds only keep a broken server from filling memory.
  size_t MaxAnswer = 128 << 10;
  size_t MaxHeaders = 32 << 10;
  // The longest Retry-After honoured; a longer one is cut to this.
  std::chrono::milliseconds MaxRetryAfter{std::chrono::seconds(30)};
  std::string UserAgent;  // empty: the program's
};

// One ICE server named by a Link header of the answer.
struct IceServer {
  enum class Kind { Stun, Turn };
  Kind Type = Kind::Stun;
  bool Secure = false;    // stuns: or turns:
  std::string Url;        // as received
  std::string Host;       // without brackets
  uint16_t Port = 0;      // 3478 (5349 for the secure forms) when the URL gives none
  std::string Transport;  // TURN's ?transport=, empty when absent
  std::string Username;   // TURN's credentials; never logged
  std::string Credential;
};

// Link header values (RFC 8288) that name ICE servers (rel="ice-server"), in order; other
// relations and URLs that are not stun:, stuns:, turn: or turns: are left out.
std::vector<IceServer> ParseIceServers(const std::vector<std::string>& linkValues);

// `ref` resolved against the absolute http(s) URL `base` (RFC 3986 section 5.2): the
// Location of a resource or a redirect. An error when base does not parse or the result is not
// http or https.
core::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The delay a Retry-After value asks for: whole seconds or an HTTP date; nothing (zero) when
// it is neither or lies in the past.
std::chrono::milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

struct WhipAnswer {
  std::string Sdp;
  std::string Resource;  // absolute URL of the session resource
  std::vector<IceServer> Stun;
  std::vector<IceServer> Turn;  // parsed; relayed candidates are not gathered
};

// The client of one WHIP endpoint for one session. Offer runs on the publisher's task, Delete
// on whichever task ends the session.
class WhipClient {
 public:
  // `token`, when not empty, goes as "Authorization: Bearer <token>" on every request and
  // nowhere else: no log line carries it.
  WhipClient(std::string endpoint, std::string token, WhipSettings settings = {});
  ~WhipClient();
  WhipClient(const WhipClient&) = delete;
  WhipClient& operator=(const WhipClient&) = delete;

  // POSTs the offer. 307 and 308 are followed with the same method and body (never from https
  // to http), 301 and 302 refused. A 503's Retry-After is kept for RetryAfter().
  core::Result<WhipAnswer> Offer(std::string_view sdp, std::stop_token cancel = {});
  // The wait the endpoint asked for with its last refusal; zero when it asked none.
  std::chrono::milliseconds RetryAfter() const;
  // DELETEs the session resource within DeleteTimeout. Only the first call after a successful
  // Offer sends anything; later calls, and calls without a resource, do nothing.
  core::Status Delete();
  // The session resource, empty before an Offer succeeded.
  std::string Resource() const;

 private:
  net::HttpRequest request(std::string method, std::string url) const;

  const std::string endpoint_;
  const std::string token_;
  const WhipSettings settings_;
  mutable std::mutex mu_;
  std::string resource_;                    // guarded by mu_
  std::chrono::milliseconds retryAfter_{};  // guarded by mu_
};

}  // namespace rtc
