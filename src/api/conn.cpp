/*
 * Sends the API's HTTP requests. Request and Upload each build a request and pass it to send,
 * which picks the scheme, tries the other scheme once when no response came, and can record the
 * scheme that answered. That scheme lives in scheme_ under mu_ and is shared across calls: Request
 * records it and Upload does not. RoundTrip posts the module info as JSON and decodes the session
 * from a 2xx reply, or returns the fixed development session when settings_.Local is set.
 */
#include "api/conn.h"

#include <cctype>
#include <exception>

#include "config/config.h"
#include "core/clip.h"
#include "core/failure.h"
#include "core/log.h"
#include "net/url.h"

namespace api {

namespace {

// Whole milliseconds since start, used for the timings in the request logs.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Conn::Conn(std::string url, ConnSettings settings)
    : url_(std::move(url)), settings_(settings), client_(settings.Timeout) {}

std::string Conn::Scheme() const {
  std::lock_guard lock(mu_);
  return scheme_;
}

// Tries the remembered scheme (https at first) and, when no response comes back, the other
// one once. A URL given as https is only ever tried over https: a failure must never send the
// request in the clear.
core::Result<net::HttpResponse> Conn::send(const net::HttpRequest& base, net::Url u, bool remember,
                                           std::string* usedUrl) {
  // An https URL pins the scheme. Any other URL's scheme is replaced by the remembered one, or by
  // https while none is remembered.
  bool secureOnly = u.Scheme == "https";
  std::string scheme;
  {
    std::lock_guard lock(mu_);
    scheme = secureOnly || scheme_.empty() ? "https" : scheme_;
  }
  net::HttpRequest req = base;
  u.Scheme = scheme;
  req.Url = u.String();
  *usedUrl = req.Url;
  auto resp = client_.Do(req);
  // Only a failure with no response flips the scheme: e.g. a remembered http with no answer is
  // tried again as https. Error statuses and other failures are returned as they are.
  if (!resp && net::NoResponse(resp.error()) && !secureOnly) {
    scheme = scheme == "https" ? "http" : "https";
    u.Scheme = scheme;
    req.Url = u.String();
    *usedUrl = req.Url;
    resp = client_.Do(req);
  }
  // Only a success is recorded, and only when the caller asks, so later calls start with the
  // scheme that last answered.
  if (resp && remember) {
    std::lock_guard lock(mu_);
    scheme_ = scheme;
  }
  return resp;
}

core::Status Conn::Request(std::string_view method, std::string_view dest, const std::string* sendBody,
                           const std::function<core::Status(std::string_view)>& recv) {
  try {
    auto u = net::ParseUrl(dest);
    if (!u) return core::Fail(u.error());
    // The query is parsed and encoded again before send rebuilds the URL from u.
    u->RawQuery = net::EncodeQuery(net::ParseQuery(u->RawQuery));

    net::HttpRequest req;
    req.Method = std::string(method);
    req.MaxBody = settings_.MaxReply;
    req.Body = sendBody != nullptr ? *sendBody : std::string();
    // The body is JSON although the content type names a form: the service reads it so.
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"},
                   {"User-Agent", config::UserAgent}};

    auto start = std::chrono::steady_clock::now();
    std::string used;
    // used holds the URL of the last attempt, so after a retry the log shows the second scheme.
    auto resp = send(req, *u, true, &used);
    if (!resp) return core::Fail(resp.error());
    std::string body = std::string(net::TrimSpace(resp->Body));
    core::Logf("{} {} {} -({}ms)-> {} {}", method, used, core::Clip(req.Body), msSince(start),
               core::Clip(resp->Status), core::Clip(HideSecrets(body)));

    // Only 2xx replies reach recv; any other status fails with its code and status text.
    if (resp->StatusCode < 200 || resp->StatusCode > 299)
      return core::Fail(ErrorStatus{resp->StatusCode, resp->Status}.ToError());
    if (recv) return recv(body);
    return {};
  } catch (const std::exception& e) {
    // A failure is the request's error, never its success.
    core::LogFailure(e.what());
    return core::Fail(e.what());
  } catch (...) {
    core::LogFailure("unknown failure");
    return core::Fail("unknown failure");
  }
}

core::Result<std::shared_ptr<SessionInfo>> Conn::RoundTrip(const ModuleInfo& info) {
  if (settings_.Local) {
    core::Logf("Sources: {}", info);
    return DevelopmentSession();
  }
  auto session = std::make_shared<SessionInfo>();
  std::string body = EncodeJSON(info);
  // The session is filled only by a 2xx reply, and a decode failure becomes the request's failure.
  auto err = Request("POST", url_, &body, [&](std::string_view text) { return DecodeJSON(text, *session); });
  if (err) return session;
  core::Logf("Error: {}", core::Clip(err.error().Text()));
  // A status error is passed on. Any other failure is logged and returns success with a null
  // session.
  if (err.error().Kind() == core::ErrorKind::Status) return core::Fail(err.error());
  return std::shared_ptr<SessionInfo>();
}

core::Status Conn::Upload(std::span<const uint8_t> b, std::string_view dest) {
  auto u = net::ParseUrl(dest);
  if (!u) return core::Fail(u.error());
  net::HttpRequest req;
  req.Method = "POST";
  req.MaxBody = settings_.MaxUploadReply;
  req.Body.assign(reinterpret_cast<const char*>(b.data()), b.size());
  // Content-Length is written by the HTTP client from the body.
  req.Headers = {{"User-Agent", config::UserAgent}, {"Content-Type", "application/octet-stream"}};
  core::Logf("Upload: {} ", core::Clip(dest));
  auto start = std::chrono::steady_clock::now();
  std::string used;
  // Passing false leaves the remembered scheme unchanged by uploads.
  auto resp = send(req, *u, false, &used);
  if (!resp) return core::Fail(resp.error());
  core::Logf("POST {} ({} bytes) -({}ms)-> {}", used, b.size(), msSince(start), core::Clip(resp->Status));
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return core::Fail(core::Clip(resp->Status));
  return {};
}

void Conn::MustUpload(std::span<const uint8_t> b, std::string_view dest) {
  // Failures are only logged, and the caller gets no result.
  if (auto err = Upload(b, dest); !err) core::Logf("Upload error: {}", core::Clip(err.error().Text()));
}

// The session RoundTrip returns when settings_.Local is set, pointing at the development servers
// from config.
std::shared_ptr<SessionInfo> DevelopmentSession() {
  auto s = std::make_shared<SessionInfo>();
  s->MessageServerURL = config::DevMessageServerURL;
  s->MessageChannel = "test";
  auto o = std::make_shared<StramingInfo>();
  o->RTMPURL = config::DevRTMPURL;
  o->StreamName = "token";
  o->SourceID = "0100000000";
  o->Status = "request";
  o->Quality = "720";
  o->ShowCursor = true;
  o->ShowCursorArea = false;
  o->MediaServer = config::DevMediaServer;
  o->ConferenceMode = "webrtc";
  o->EventSessionID = 0;
  s->Message = o;
  return s;
}

}  // namespace api
