#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/devservice.h"

namespace eiotest {

// The devservice with its engine.io message server (tools/devservice/message-server.js).
class EioService {
 public:
  testsupport::DevService& Dev() { return dev_; }
  // The base URL the client is given: the server itself, over plain http.
  std::string Url() const { return dev_.Url(""); }

  nlohmann::json Requests() { return dev_.Control("GET", "/_control/eio/requests"); }
  nlohmann::json Sessions() { return dev_.Control("GET", "/_control/eio/sessions"); }
  // The number of open sessions subscribed to `channel` that got the messages.
  int Push(const std::string& channel, const std::vector<std::string>& messages) {
    return dev_.Control("POST", "/_control/eio/push", {{"channel", channel}, {"messages", messages}})
        .at("delivered")
        .get<int>();
  }
  void Drop(const std::string& sid) { dev_.Control("POST", "/_control/eio/drop", {{"sid", sid}}); }
  void Configure(const nlohmann::json& settings) { dev_.Control("POST", "/_control/eio/config", settings); }

  // Packets of one type that a session received, in order.
  static std::vector<nlohmann::json> Packets(const nlohmann::json& session, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& p : session.at("packets"))
      if (p.at("type") == type) out.push_back(p);
    return out;
  }

 private:
  testsupport::DevService dev_;
};

// Polls `pred` until it holds or `timeout` ends; the final answer of `pred`.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace eiotest
