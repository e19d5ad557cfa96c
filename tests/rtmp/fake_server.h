#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/amf.h"

namespace rtmptest {

struct Msg {
  uint32_t cs = 0;
  uint8_t type = 0;
  uint32_t str = 0;
  std::vector<uint8_t> body;
  uint32_t ts = 0;  // the message's timestamp

  // For commands: the name and the transaction id.
  std::string Name() const;
  double Txn() const;
};

// A scripted RTMP server on 127.0.0.1 for one client at a time: it answers the handshake,
// records every message it receives, and hands commands to `onCommand`, which by default
// accepts connect, createStream (stream 1) and publish.
class FakeServer {
 public:
  using OnCommand = std::function<void(FakeServer&, const Msg&)>;

  explicit FakeServer(OnCommand onCommand = Accept);
  ~FakeServer();

  static void Accept(FakeServer& s, const Msg& m);

  int Port() const { return port_; }
  std::string Link(const std::string& app = "live") const;

  // Sends one message chunked with `chunkSize`.
  void Send(uint32_t cs, uint8_t type, uint32_t str, std::span<const uint8_t> body, size_t chunkSize = 128);
  void SendRaw(std::span<const uint8_t> b);
  void Command(uint32_t cs, uint32_t str, std::initializer_list<rtmp::Value> values);

  // The first received message for which `pred` holds, once it has arrived.
  std::optional<Msg> WaitFor(const std::function<bool(const Msg&)>& pred, std::chrono::milliseconds timeout);
  std::vector<Msg> Messages();
  // Waits for the client to close its side.
  bool WaitClosed(std::chrono::milliseconds timeout);

  // Every byte received after the handshake.
  std::vector<uint8_t> Raw();

  // Handshake bytes as received (C0+C1, C2) and sent (S1); complete once a message arrived.
  std::vector<uint8_t> c0c1, c2, s1;

 private:
  void serve();

  OnCommand onCommand_;
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::mutex sendMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> messages_;
  std::vector<uint8_t> raw_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace rtmptest
