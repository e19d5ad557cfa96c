/*
 * Runs the local service script under node and drives it over HTTP. The constructor reads the
 * first stdout line as JSON holding the chosen port, and every control call is a request to a
 * /_control path on that port. The reply helpers only set what the service answers later, while
 * Requests, Uploads and UploadBytes read back what it recorded.
 */
#include "support/devservice.h"

#include <algorithm>
#include <stdexcept>

#include "net/http.h"

namespace testsupport {

DevService::DevService(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", SourceDir() + "/tools/devservice/server.js", "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A free port unless the caller names one.
  if (std::find(args.begin(), args.end(), "--port") == args.end()) argv.insert(argv.end(), {"--port", "0"});
  proc_ = std::make_unique<Process>(argv);
  // Waits up to 20 s for the first line. If none comes, the constructor throws with the script's
  // stderr.
  auto line = proc_->ReadLine(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("devservice did not start: " + proc_->Stderr());
  // Throws if the line is not JSON or has no port field.
  port_ = nlohmann::json::parse(*line).at("port").get<int>();
}

std::string DevService::Url(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

nlohmann::json DevService::Control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  net::HttpClient client(std::chrono::seconds(10));
  net::HttpRequest req;
  req.Method = method;
  req.Url = Url(path);
  if (!body.is_null()) req.Body = body.dump();
  auto resp = client.Do(req);
  if (!resp) throw std::runtime_error("control " + path + ": " + resp.error().Text());
  // An empty reply body gives null. A non-JSON body gives nlohmann's discarded value instead of
  // throwing.
  if (resp->Body.empty()) return nullptr;
  return nlohmann::json::parse(resp->Body, nullptr, false);
}

void DevService::QueueReply(int status, const std::string& body, const std::string& contentType, int repeat) {
  Control("POST", "/_control/reply",
          {{"status", status}, {"body", body}, {"contentType", contentType}, {"repeat", repeat}});
}

void DevService::SetDefaultReply(int status, const std::string& body) {
  Control("POST", "/_control/default", {{"status", status}, {"body", body}});
}

void DevService::ReplySession(const nlohmann::json& message) {
  // Url("") is the service root, used here as the message server address.
  nlohmann::json session = {{"messageServerUrl", Url("")},
                            {"messageChannel", "test"},
                            {"uploadUrl", Url("/upload/sprite.jpg")},
                            {"message", message}};
  SetDefaultReply(200, session.dump());
}

int DevService::Push(const std::string& msg) {
  // Sends a messages array of one and returns the delivered count from the reply.
  return Control("POST", "/_control/eio/push", {{"channel", "test"}, {"messages", {msg}}})["delivered"].get<int>();
}

nlohmann::json DevService::Requests() { return Control("GET", "/_control/requests"); }
nlohmann::json DevService::Uploads() { return Control("GET", "/_control/uploads"); }

std::string DevService::UploadBytes(int index) {
  net::HttpClient client(std::chrono::seconds(10));
  net::HttpRequest req;
  req.Url = Url("/_control/uploads/" + std::to_string(index));
  auto resp = client.Do(req);
  if (!resp) throw std::runtime_error(resp.error().Text());
  return resp->Body;
}

}  // namespace testsupport
