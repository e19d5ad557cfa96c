/*
 * Publishes through WHIP over HTTP. Offer posts the SDP offer to the endpoint, following 307 and
 * 308 redirects against one overall deadline, and resolves each Location against the URL just
 * posted to. On 201 it returns the answer SDP, the session's resource URL and the STUN and TURN
 * servers from the Link headers. A 503 leaves a wait for RetryAfter to read. The resource is kept
 * for Resource and is consumed once by Delete, which sends the DELETE. The helpers in the
 * anonymous namespace do RFC 3986 reference resolution, Link header parsing and ICE URL parsing.
 */
#include "rtc/whip.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "core/log.h"
#include "net/url.h"

namespace rtc {

namespace {

using std::chrono::milliseconds;

// The cast to unsigned char keeps tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHttp(std::string_view scheme) {
  auto s = lower(scheme);
  return s == "http" || s == "https";
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Moves the input to out one segment at a time. For example, "/a/b/../c" appends "/a" and then
  // "/b". The "/../" step cuts out back to "/a", and "/c" follows, giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment of out together with the slash before it; an out without a slash
      // becomes empty.
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is its leading slash, if any, up to but not including the next slash.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// An empty optional means the component is absent. A present but empty one differs: "?" gives an
// empty query that is still written out.
struct Reference {
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

Reference splitReference(std::string_view ref) {
  Reference r;
  // The fragment goes first, so a '#' never ends up in the authority or the query.
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  size_t colon = ref.find(':');
  // A scheme needs a letter first and a colon after at least one character, with only
  // alphanumerics, '+', '-' and '.' in between. "a/b:c" has a '/' before its colon, so it stays a
  // path.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    auto head = ref.substr(0, colon);
    bool scheme = std::all_of(head.begin(), head.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) {
      r.scheme = head;
      ref.remove_prefix(colon + 1);
    }
  }
  // The authority runs from "//" to the next '/' or '?'.
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    size_t end = ref.find_first_of("/?");
    if (end == std::string_view::npos) end = ref.size();
    r.authority = ref.substr(0, end);
    ref.remove_prefix(end);
  }
  if (size_t q = ref.find('?'); q != std::string_view::npos) {
    r.query = ref.substr(q + 1);
    ref = ref.substr(0, q);
  }
  r.path = ref;
  return r;
}

// Link header values split at the commas between links (not those inside <...> or quotes).
std::vector<std::string_view> splitLinks(std::string_view v) {
  // A backslash inside quotes skips the next character, so an escaped quote does not end the
  // string. At least one piece is always returned, so an empty value gives one empty link, which
  // parseLink then rejects.
  std::vector<std::string_view> out;
  bool angle = false, quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (quoted) {
      if (c == '\\')
        i++;
      else if (c == '"')
        quoted = false;
    } else if (angle) {
      if (c == '>') angle = false;
    } else if (c == '<') {
      angle = true;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(v.substr(start));
  return out;
}

// One link: "<url>" then ";"-separated params, each name or name=value (token or quoted).
bool parseLink(std::string_view link, std::string& url,
               std::vector<std::pair<std::string, std::string>>& params) {
  link = net::TrimSpace(link);
  // The URL is everything between the '<' and the first '>'.
  if (link.size() < 2 || link.front() != '<') return false;
  size_t close = link.find('>');
  if (close == std::string_view::npos) return false;
  url = std::string(link.substr(1, close - 1));
  std::string_view rest = link.substr(close + 1);
  while (true) {
    rest = net::TrimSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest = net::TrimSpace(rest.substr(1));
    // The parameter name ends at '=' or ';' and is lower-cased, so "Rel" and "rel" match alike.
    size_t end = rest.find_first_of("=;");
    std::string name = lower(net::TrimSpace(rest.substr(0, end)));
    std::string value;
    if (end != std::string_view::npos && rest[end] == '=') {
      rest = net::TrimSpace(rest.substr(end + 1));
      if (!rest.empty() && rest.front() == '"') {
        // Inside quotes a backslash takes the next character literally and is itself dropped:
        // "a\"b" gives a"b.
        size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; i++) {
          if (rest[i] == '\\' && i + 1 < rest.size()) i++;
          value.push_back(rest[i]);
        }
        // An unterminated quote rejects the whole link, not just this parameter.
        if (i >= rest.size()) return false;  // unterminated quote
        rest.remove_prefix(i + 1);
      } else {
        size_t stop = rest.find(';');
        value = std::string(net::TrimSpace(rest.substr(0, stop)));
        rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
      }
    } else {
      // A name without a value gets an empty value, and parsing moves on to the ';' that follows
      // it.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Empty names, as in ";;", are skipped.
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
}

// want must be lower-case, since only rels is lowered. Repeated spaces give empty tokens, which
// never match a non-empty want.
bool hasRel(std::string_view rels, std::string_view want) {
  // rel may list several space-separated relation types.
  std::string all = lower(rels);
  std::string_view s = all;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (s.substr(0, sp) == want) return true;
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return false;
}

// "stun:host[:port]", "turn:host[:port][?transport=udp]" (RFC 7064, RFC 7065).
std::optional<IceServer> parseIceUrl(std::string_view url) {
  IceServer s;
  // Url keeps the whole string, query included, for the log.
  s.Url = std::string(url);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme == "stun" || scheme == "stuns") {
    s.Type = IceServer::Kind::Stun;
  } else if (scheme == "turn" || scheme == "turns") {
    s.Type = IceServer::Kind::Turn;
  } else {
    return std::nullopt;
  }
  // Only "stuns" and "turns" end in 's'; "stun" and "turn" end in 'n'.
  s.Secure = scheme.back() == 's';
  std::string_view rest = url.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // A query is allowed only on TURN and only as "transport=…". The rest is taken whole, so
    // "transport=udp&x" fails the next check.
    if (s.Type != IceServer::Kind::Turn || !query.starts_with("transport=")) return std::nullopt;
    s.Transport = lower(query.substr(10));
    if (s.Transport != "udp" && s.Transport != "tcp") return std::nullopt;
  }
  std::string_view port;
  // A bracketed host is IPv6; after the ']' only a ':' and a port may follow.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    s.Host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Otherwise the last colon splits host from port, as in "host:3479". Without a colon, substr
    // with npos keeps the whole host.
    size_t c = rest.rfind(':');
    s.Host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port = rest.substr(c + 1);
  }
  if (s.Host.empty() || s.Host.find_first_of("/@ ") != std::string::npos) return std::nullopt;
  // These are the default ports of RFC 7064: 3478 for plain and 5349 for TLS.
  s.Port = s.Secure ? 5349 : 3478;
  if (!port.empty()) {
    unsigned p = 0;
    // The port must be all digits and lie in 1..65535; from_chars refuses a sign or any trailing
    // text.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
    s.Port = uint16_t(p);
  }
  return s;
}

bool isSdp(std::string_view contentType) {
  // Only the media type before any parameters is compared, case-insensitively, so
  // "Application/SDP; charset=utf-8" passes.
  std::string t = lower(net::TrimSpace(contentType.substr(0, contentType.find(';'))));
  return t == "application/sdp";
}

void noticeTurn(const IceServer& s) {
  // This is once per process, so only the first TURN server seen is logged.
  static std::once_flag once;
  // The URL alone: the credentials that came with it stay out of the log.
  std::call_once(once, [&] {
    core::Logf("WHIP: TURN server {} is not supported; no relayed candidates are gathered", s.Url);
  });
}

}  // namespace

// One header value may list several links. Links without rel "ice-server", or with a URL
// parseIceUrl refuses, are skipped. If username or credential appears twice, the last one wins.
std::vector<IceServer> ParseIceServers(const std::vector<std::string>& linkValues) {
  std::vector<IceServer> out;
  for (const auto& value : linkValues) {
    for (auto link : splitLinks(value)) {
      std::string url;
      std::vector<std::pair<std::string, std::string>> params;
      if (!parseLink(link, url, params)) continue;
      bool ice = false;
      for (const auto& [n, v] : params)
        if (n == "rel" && hasRel(v, "ice-server")) ice = true;
      if (!ice) continue;
      auto server = parseIceUrl(url);
      if (!server) continue;
      for (const auto& [n, v] : params) {
        if (n == "username") server->Username = v;
        if (n == "credential") server->Credential = v;
      }
      out.push_back(std::move(*server));
    }
  }
  return out;
}

core::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  // References are resolved only against an http or https base that has an authority.
  auto b = net::ParseUrl(base);
  if (!b) return core::Fail(b.error());
  if (!isHttp(b->Scheme) || !b->HasAuthority)
    return core::Fail("WHIP: the endpoint URL is not an http or https URL");
  Reference r = splitReference(net::TrimSpace(ref));
  std::string scheme, authority, path, query;
  bool hasQuery = false;
  // A reference with its own scheme keeps its authority, path and query, minus dot segments. One
  // without an authority, such as "mailto:x", fails here, and a non-http scheme with an authority
  // fails below.
  if (r.scheme) {
    scheme = lower(*r.scheme);
    if (!r.authority) return core::Fail("WHIP: a Location is not an http or https URL");
    authority = std::string(*r.authority);
    path = removeDotSegments(r.path);
    hasQuery = r.query.has_value();
    if (hasQuery) query = std::string(*r.query);
  } else {
    scheme = lower(b->Scheme);
    if (r.authority) {
      authority = std::string(*r.authority);
      path = removeDotSegments(r.path);
      hasQuery = r.query.has_value();
      if (hasQuery) query = std::string(*r.query);
    } else {
      // The base's user info stays part of the authority for references on the same host.
      authority = b->UserInfo.empty() ? b->Host : b->UserInfo + "@" + b->Host;
      if (r.path.empty()) {
        path = b->Path;
        hasQuery = r.query.has_value() || !b->RawQuery.empty();
        query = r.query ? std::string(*r.query) : b->RawQuery;
      } else {
        if (r.path.front() == '/') {
          path = removeDotSegments(r.path);
        } else {
          // Merge: the base's path up to its last "/", or "/" for an empty base path.
          std::string merged = b->Path.empty() ? "/" : b->Path.substr(0, b->Path.rfind('/') + 1);
          merged.append(r.path);
          path = removeDotSegments(merged);
        }
        hasQuery = r.query.has_value();
        if (hasQuery) query = std::string(*r.query);
      }
    }
  }
  // The scheme is checked only after resolving, so every branch above passes through this test.
  if (!isHttp(scheme) || authority.empty()) return core::Fail("WHIP: a Location is not an http or https URL");
  if (path.empty()) path = "/";
  std::string out = fmt::format("{}://{}{}", scheme, authority, path);
  // A present but empty query still yields a trailing "?".
  if (hasQuery) out += "?" + query;
  return out;
}

// All digits means delay-seconds; anything else is read as an HTTP date through curl_getdate. An
// empty value, an unreadable one or a date not in the future gives zero.
milliseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = net::TrimSpace(value);
  if (value.empty()) return {};
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // A number too large to read is as good as "a very long time"; the caller caps it.
    if (ec == std::errc::result_out_of_range || secs > 86400) return std::chrono::hours(24);
    if (ec != std::errc()) return {};
    return std::chrono::seconds(secs);
  }
  std::string text(value);
  time_t at = curl_getdate(text.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date.
  if (at == -1) return {};
  auto d = std::chrono::system_clock::from_time_t(at) - now;
  if (d <= std::chrono::system_clock::duration::zero()) return {};
  return std::chrono::duration_cast<milliseconds>(d);
}

WhipClient::WhipClient(std::string endpoint, std::string token, WhipSettings settings)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), settings_(std::move(settings)) {}

WhipClient::~WhipClient() = default;

// The size limits and User-Agent apply to every request; Authorization is added only when there is
// a token.
net::HttpRequest WhipClient::request(std::string method, std::string url) const {
  net::HttpRequest req;
  req.Method = std::move(method);
  req.Url = std::move(url);
  req.MaxBody = settings_.MaxAnswer;
  req.MaxHeaders = settings_.MaxHeaders;
  req.Headers.emplace_back("User-Agent",
                           settings_.UserAgent.empty() ? config::UserAgent : settings_.UserAgent);
  if (!token_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + token_);
  return req;
}

core::Result<WhipAnswer> WhipClient::Offer(std::string_view sdp, std::stop_token cancel) {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so RetryAfter only ever reports a 503 from the latest Offer.
    retryAfter_ = {};
  }
  // The token goes in a header and must not reach a header line's end early.
  if (token_.find_first_of("\r\n") != std::string::npos)
    return core::Fail("WHIP: the token holds a line break");
  auto first = net::ParseUrl(endpoint_);
  if (!first || !isHttp(first->Scheme) || !first->HasAuthority || first->Host.empty())
    return core::Fail("WHIP: the endpoint URL is not an http or https URL");

  // One deadline covers all redirects; each request gets only the time still left.
  const auto deadline = std::chrono::steady_clock::now() + settings_.RequestTimeout;
  std::string url = endpoint_;
  bool secure = lower(first->Scheme) == "https";
  core::Logf("WHIP: POST {}", url);
  for (int redirects = 0;; redirects++) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return core::Fail("WHIP: no answer in time", core::ErrorKind::Timeout);
    net::HttpRequest req = request("POST", url);
    req.Headers.emplace_back("Content-Type", "application/sdp");
    req.Body = std::string(sdp);
    req.Cancel = cancel;
    auto resp = net::HttpClient(left).Do(req);
    if (!resp) return core::Fail(resp.error());
    const int code = resp->StatusCode;
    // 307 and 308 keep the method and body, so the same offer is posted again. redirects counts
    // those already followed, so MaxRedirects 0 refuses the first one.
    if (code == 307 || code == 308) {
      if (redirects >= settings_.MaxRedirects)
        return core::Fail(fmt::format("WHIP: more than {} redirects", settings_.MaxRedirects));
      std::string location = resp->Header("Location");
      if (location.empty()) return core::Fail("WHIP: a redirect without a Location");
      // Resolved against the URL just posted to, not the original endpoint.
      auto next = ResolveReference(url, location);
      if (!next) return core::Fail(next.error());
      // The token follows the offer, so it never leaves TLS once it was under it.
      bool nextSecure = next->starts_with("https:");
      // secure only ever changes from false to true: http to https is followed, and once under
      // https every http target is refused.
      if (secure && !nextSecure) return core::Fail("WHIP: a redirect from https to http is refused");
      secure = nextSecure;
      url = *next;
      core::Logf("WHIP: redirected to {}", url);
      continue;
    }
    if (code == 301 || code == 302 || code == 303) {
      return core::Fail(
          fmt::format("WHIP: the endpoint answered {}; only 307 and 308 redirects keep the offer",
                      resp->Status),
          core::ErrorKind::Status, code);
    }
    if (code == 503) {
      // A missing or unreadable Retry-After gives a wait of zero; any wait is capped at
      // MaxRetryAfter.
      auto wait = std::min(ParseRetryAfter(resp->Header("Retry-After"), std::chrono::system_clock::now()),
                           settings_.MaxRetryAfter);
      {
        std::lock_guard lock(mu_);
        retryAfter_ = wait;
      }
      return core::Fail(fmt::format("WHIP: the endpoint is unavailable ({})", resp->Status),
                        core::ErrorKind::Status, code);
    }
    if (code == 401 || code == 403)
      return core::Fail(fmt::format("WHIP: the endpoint refused the token ({})", resp->Status),
                        core::ErrorKind::Status, code);
    if (code != 201)
      return core::Fail(fmt::format("WHIP: the endpoint refused the offer ({})", resp->Status),
                        core::ErrorKind::Status, code);

    // A 201 must carry a Location, an application/sdp type and a body starting with "v=0"; any of
    // these missing fails the whole offer.
    std::string location = resp->Header("Location");
    if (location.empty()) return core::Fail("WHIP: the answer has no Location");
    auto resource = ResolveReference(url, location);
    if (!resource) return core::Fail(resource.error());
    if (!isSdp(resp->Header("Content-Type"))) return core::Fail("WHIP: the answer is not application/sdp");
    if (!net::TrimSpace(resp->Body).starts_with("v=0"))
      return core::Fail("WHIP: the answer is not a session description");

    WhipAnswer answer;
    answer.Sdp = std::move(resp->Body);
    answer.Resource = *resource;
    // TURN servers are still returned, in their own list, after the log notice.
    for (auto& s : ParseIceServers(resp->HeaderValues("Link"))) {
      if (s.Type == IceServer::Kind::Turn) {
        noticeTurn(s);
        answer.Turn.push_back(std::move(s));
      } else {
        answer.Stun.push_back(std::move(s));
      }
    }
    {
      std::lock_guard lock(mu_);
      // The resource is stored only once every check passed, so Delete never targets a failed
      // offer.
      resource_ = answer.Resource;
    }
    core::Logf("WHIP: session resource {}", answer.Resource);
    return answer;
  }
}

std::chrono::milliseconds WhipClient::RetryAfter() const {
  std::lock_guard lock(mu_);
  return retryAfter_;
}

std::string WhipClient::Resource() const {
  std::lock_guard lock(mu_);
  return resource_;
}

core::Status WhipClient::Delete() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    // Taking the resource clears it before the request, so each resource gets at most one DELETE,
    // even when that DELETE fails. Without a resource, no request is sent and no error is
    // returned.
    url = std::exchange(resource_, std::string());
  }
  if (url.empty()) return {};
  // Runs on its own DeleteTimeout, with no cancel token.
  auto resp = net::HttpClient(settings_.DeleteTimeout).Do(request("DELETE", url));
  if (!resp) return core::Fail(resp.error());
  // Any 2xx counts as deleted.
  if (resp->StatusCode / 100 != 2)
    return core::Fail(fmt::format("WHIP: the session's DELETE was refused ({})", resp->Status),
                      core::ErrorKind::Status, resp->StatusCode);
  core::Logf("WHIP: session resource {} deleted", url);
  return {};
}

}  // namespace rtc
