#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace net {

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Once stop is requested the request ends early as a Transport error; libcurl checks it
  // about once a second while a response is awaited.
  std::stop_token Cancel;
  // The most reply body bytes taken, counted after any decompression; a longer reply is an
  // error. The default suits any reply of the service.
  size_t MaxBody = kDefaultMaxBody;
  // The most bytes of reply header lines kept (status lines included); more is an error.
  size_t MaxHeaders = kDefaultMaxHeaders;

  static constexpr size_t kDefaultMaxBody = 4 << 20;
  static constexpr size_t kDefaultMaxHeaders = 64 << 10;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "503 Service Unavailable": code and reason as received
  std::string Body;
  // The final reply's header fields in order, names as received, values without surrounding
  // white space; a field sent twice appears twice.
  std::vector<std::pair<std::string, std::string>> Headers;

  // Every value of the field `name` (compared without regard to case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value of `name`, empty when there is none.
  std::string Header(std::string_view name) const;
};

// An HTTP client over libcurl. Each Do() is one blocking request on its own handle, so one
// client may be used by several tasks at once. A request that gets no response at all is an
// error of kind Transport; a reply longer than MaxBody is an error too, of the generic kind,
// reading `<Method> "<url>": reply body over <MaxBody> bytes` (and `reply headers over
// <MaxHeaders> bytes` for the headers). Redirects are never followed: the caller sees them.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  core::Result<HttpResponse> Do(const HttpRequest& req) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Whether a request failed without any response (refused, TLS failure, time-out): the only
// failures worth one more try over the other scheme.
inline bool NoResponse(const core::Error& e) {
  return e.Kind() == core::ErrorKind::Transport || e.Kind() == core::ErrorKind::Timeout;
}

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Reason phrase of a status code ("Service Unavailable"), empty when unknown.
std::string_view StatusText(int code);

// "Post", "Get": the method as it starts a transport error text.
std::string MethodTitle(std::string_view method);

}  // namespace net
