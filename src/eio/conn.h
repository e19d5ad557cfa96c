#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "eio/packet.h"
#include "net/http.h"

namespace eio {

struct Settings {
  // Pause after each poll; also the shortest ping interval.
  std::chrono::milliseconds MinQueryInterval{std::chrono::seconds(1)};
  // Ping interval while no session is known.
  std::chrono::milliseconds PingInterval{std::chrono::seconds(20)};
  // A whole request, long polls included.
  std::chrono::milliseconds HTTPTimeout{std::chrono::seconds(60)};
  // A reply body longer than this is an error; a poll carries a few small packets.
  size_t MaxReply = 4 << 20;
};

inline constexpr std::string_view ClientVersion = "0.3";
inline constexpr size_t InputCapacity = 1024;

// The message channel: an engine.io v3 long-polling client of the service's message server.
// A poll task receives and a ping task keeps the session alive; every message string pushed
// to the subscribed channels arrives on Input().
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Posts the farewell packet, then stops both tasks and closes Input(). Idempotent and never
  // throws. Must not be called from a task of this Conn.
  void Close() noexcept;

  core::Channel<std::string>& Input() { return input_; }
  const std::string& URL() const { return url_; }

 private:
  friend std::shared_ptr<Conn> NewConn(std::string url, std::vector<std::string> channels, Settings settings);
  Conn(std::string url, std::vector<std::string> channels, Settings settings);

  void start();
  void stop() noexcept;
  void poll();
  void ping();

  core::Status roundTrip(std::string_view method, const std::string& body);
  core::Status doRoundTrip(std::string_view method, const std::string& body);
  void handleResponse(std::string_view text);
  // False once the rest of the payload must be left alone (Input closed).
  bool handleMessage(char type, std::string_view data);
  bool handlePacket(std::string_view data);
  void subscribe();
  void send(char kind, std::string_view msg);
  std::chrono::milliseconds pingIntervalLocked() const;

  const std::string url_;
  const std::vector<std::string> channels_;
  const Settings settings_;
  const int64_t cursor_ = 0;  // subscription cursor; nothing moves it
  net::HttpClient client_;
  core::Channel<std::string> input_{InputCapacity};

  std::stop_source quit_;             // ends the tasks and cuts their requests in flight
  std::atomic<bool> closing_{false};  // set before the farewell: no new polls or pings
  std::atomic<bool> closed_{false};

  // Lock order: mu_ is never held while a request is made or Input is written.
  mutable std::mutex mu_;
  std::condition_variable_any sessionChanged_;  // wakes the ping task
  std::optional<Session> sess_;                 // guarded by mu_
  uint64_t sessGen_ = 0;                        // guarded by mu_: bumped whenever sess_ changes
  int64_t counter_ = 0;                         // guarded by mu_: requests made
  std::string scheme_;  // guarded by mu_: scheme of the last request that got a response

  std::jthread pollTask_;
  std::jthread pingTask_;
};

// Opens the channel on the message server at `url` (its base URL) and subscribes to `channels`
// once the handshake is done.
std::shared_ptr<Conn> NewConn(std::string url, std::vector<std::string> channels, Settings settings = {});

}  // namespace eio
