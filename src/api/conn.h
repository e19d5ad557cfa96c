#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/error.h"
#include "net/http.h"
#include "net/url.h"

namespace api {

struct ConnSettings {
  std::chrono::milliseconds Timeout{std::chrono::seconds(60)};  // a whole request
  bool Local = false;  // answer reports with the built-in development session
  // Reply bodies longer than these are errors: the session reply, and the upload's reply,
  // whose body nobody reads.
  size_t MaxReply = 4 << 20;
  size_t MaxUploadReply = 64 << 10;
};

// The client of the service's API: the link the program was started with.
class Conn {
 public:
  explicit Conn(std::string url, ConnSettings settings = {});

  // Sends one request. `send` is the JSON body, if any; `recv`, if given, decodes the reply.
  // A refused request is an ErrorStatus (ErrorKind::Status with the code).
  core::Status Request(std::string_view method, std::string_view dest, const std::string* send,
                       const std::function<core::Status(std::string_view)>& recv);

  // Reports the sources. A refused report gives its ErrorStatus; any other failure (no
  // connection, a reply that is not the expected JSON) gives neither session nor error.
  core::Result<std::shared_ptr<SessionInfo>> RoundTrip(const ModuleInfo& info);

  core::Status Upload(std::span<const uint8_t> b, std::string_view dest);
  // Uploads and logs a failure instead of returning it.
  void MustUpload(std::span<const uint8_t> b, std::string_view dest);

  const std::string& URL() const { return url_; }
  std::string Scheme() const;

 private:
  core::Result<net::HttpResponse> send(const net::HttpRequest& base, net::Url u, bool remember,
                                       std::string* usedUrl);

  std::string url_;
  ConnSettings settings_;
  net::HttpClient client_;
  mutable std::mutex mu_;
  std::string scheme_;  // guarded by mu_: the scheme of the last request that got a response
};

// The session that reports get with the "local" argument.
std::shared_ptr<SessionInfo> DevelopmentSession();

}  // namespace api
