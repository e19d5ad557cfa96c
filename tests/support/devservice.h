#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The local stand-in of the service (tools/devservice), started on 127.0.0.1 on a free port.
class DevService {
 public:
  // `args` go to server.js after its own (the console's --rtmp-url and --hls-dir, say).
  explicit DevService(const std::vector<std::string>& args = {});

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"; with `host`, that host name instead (e.g. a.localhost).
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // Control API.
  void QueueReply(int status, const std::string& body, const std::string& contentType = "application/json",
                  int repeat = 1);
  void SetDefaultReply(int status, const std::string& body);
  // From the next report on, every reply is a session on this service's message server (channel
  // "test", sprites uploaded here) carrying `message`: an order, or null for none.
  void ReplySession(const nlohmann::json& message);
  // Pushes `msg` on channel "test"; how many polling clients took it (0 while none is connected).
  int Push(const std::string& msg);
  nlohmann::json Requests();
  nlohmann::json Uploads();
  std::string UploadBytes(int index);
  // Any control call; the parsed JSON reply.
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace testsupport
