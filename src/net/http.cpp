/*
 * Makes one blocking HTTP request per HttpClient::Do call on a fresh libcurl easy handle and
 * gathers the reply through callbacks into a Collected record on Do's stack. onHeader keeps the
 * status line and header fields of the last reply in the chain, onBody appends the body up to its
 * cap, and onProgress lets the request's stop token abort the transfer. After curl_easy_perform,
 * Do checks the cap flags before libcurl's result code, so a transfer a callback cut short reads
 * as a size error. globalInit runs libcurl's process-wide setup before any handle is made.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace net {

namespace {

void globalInit() {
  // call_once runs curl_global_init exactly once even when several tasks make their first request
  // at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, written by both callbacks; the two flags tell Do which cap ended it,
// since libcurl reports a short callback return only as a write error.
struct Collected {
  std::string statusLine;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t maxBody = 0;
  size_t maxHeaders = 0;
  size_t headerBytes = 0;
  bool tooLong = false;
  bool headersTooLong = false;
};

// libcurl hands over the body after decompression, so the cap holds for compressed replies too;
// returning less than was given ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* got = static_cast<Collected*>(user);
  // Subtracting instead of adding cannot wrap, because every append passed this check and
  // body.size() never exceeds maxBody. With maxBody 10 and 8 bytes held, a 3-byte chunk gives 3 >
  // 2 and ends the transfer.
  if (n * size > got->maxBody - got->body.size()) {
    got->tooLong = true;
    return 0;
  }
  got->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* got = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  // Every line counts, interim replies and the blank line ending each block included, so a chain
  // of 100 Continue replies counts toward maxHeaders as well.
  got->headerBytes += line.size();
  if (got->headerBytes > got->maxHeaders) {
    got->headersTooLong = true;
    return 0;
  }
  // Keep the last status line and the fields after it: a 100 Continue comes before the final one.
  if (line.starts_with("HTTP/")) {
    // The line is kept with its CRLF, which statusFrom trims; clearing drops the fields of the
    // interim reply.
    got->statusLine = std::string(line);
    got->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, or starting with one, such as the blank line closing the block, are not
  // kept but were counted above.
  if (colon != std::string_view::npos && colon > 0) {
    got->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

bool sameName(std::string_view a, std::string_view b) {
  // An ASCII comparison that ignores case; tolower gets unsigned char values because a negative
  // char is undefined for it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer; Do then reports it as a Transport error, as
  // it is no time-out.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

std::string statusFrom(std::string_view statusLine, int code) {
  // "HTTP/1.1 503 Service Unavailable\r\n" -> "503 Service Unavailable"
  size_t sp = statusLine.find(' ');
  std::string status;
  if (sp != std::string_view::npos) status = std::string(statusLine.substr(sp + 1));
  while (!status.empty() && std::isspace(static_cast<unsigned char>(status.back()))) status.pop_back();
  // "HTTP/2 200\r\n" leaves "200" (3 characters), rebuilt as "200 OK"; an unknown 299 gives "299 "
  // with the space then removed, and an empty status line also falls here.
  if (status.size() <= 3) {  // HTTP/2 carries no reason phrase
    status = fmt::format("{} {}", code, StatusText(code));
    while (!status.empty() && status.back() == ' ') status.pop_back();
  }
  return status;
}

}  // namespace

// Returns a view into the caller's text, which is why onHeader copies the trimmed parts into
// strings.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "POST" becomes "Post"; an empty method gives an empty string.
std::string MethodTitle(std::string_view method) {
  std::string s;
  for (size_t i = 0; i < method.size(); i++)
    s.push_back(char(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                            : std::tolower(static_cast<unsigned char>(method[i]))));
  return s;
}

core::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  globalInit();
  // The handle is released on every return, the early error returns after the transfer included.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return core::Fail("curl_easy_init failed", core::ErrorKind::Transport);
  CURL* c = h.get();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.Headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  list = curl_slist_append(list, "Expect:");
  // CURLOPT_HTTPHEADER keeps only the pointer, so this list must live until curl_easy_perform has
  // returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Collected got;
  got.maxBody = req.MaxBody;
  got.maxHeaders = req.MaxHeaders;
  // Zeroed so that Do can tell afterwards whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The time-out bounds the whole transfer, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
  // An empty string offers every encoding libcurl can decode, which is why onBody sees decoded
  // bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // The same trust store as the RTMPS client's: OpenSSL's default, which a deployment (or a
  // test with its own CA) may point elsewhere with SSL_CERT_FILE. libcurl would otherwise use
  // the bundle path compiled into it and ignore the variable.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
  } else {
#if defined(_WIN32)
    // Windows has no bundle file: the system's trusted roots, as the RTMPS client uses.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
  }
  // An announced length over the cap fails before any of it is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.MaxBody));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A token without a stop source can never be stopped, so the progress callback stays off; the
  // cast only fits libcurl's void pointer, since onProgress reads through a const one.
  if (req.Cancel.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&req.Cancel));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // Any method but GET sends req.Body as a POST body, even an empty one; CUSTOMREQUEST then
  // replaces only the method word, as for PUT.
  if (req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body.size()));
    if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // The flags come before rc: a callback that returned short leaves rc a write error, and the
  // header cap stops the transfer before any body.
  if (got.headersTooLong)
    return core::Fail(fmt::format("{} \"{}\": reply headers over {} bytes", MethodTitle(req.Method), req.Url,
                                  req.MaxHeaders));
  if (got.tooLong || rc == CURLE_FILESIZE_EXCEEDED)
    return core::Fail(fmt::format("{} \"{}\": reply body over {} bytes", MethodTitle(req.Method), req.Url, req.MaxBody));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Only a time-out maps to Timeout; cancellation, refusal and TLS failure are all Transport.
    core::ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::Timeout : core::ErrorKind::Transport;
    return core::Fail(fmt::format("{} \"{}\": {}", MethodTitle(req.Method), req.Url, why), kind);
  }
  long code = 0;
  // The code of the final reply, such as 200 after a 100 Continue, matching the status line
  // onHeader kept.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse resp;
  resp.StatusCode = int(code);
  resp.Status = statusFrom(got.statusLine, resp.StatusCode);
  resp.Body = std::move(got.body);
  resp.Headers = std::move(got.headers);
  return resp;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : Headers) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

// The first match wins; an absent field and one with an empty value both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unknown codes give an empty phrase, which statusFrom then trims away.
    default: return "";
  }
}

}  // namespace net
