#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/tcp.h"

namespace rtclib::ice {

extern const core::Error ErrUDPClosed;  // "udp: closed"

struct UDPConnSettings {
  // Receive and send buffer sizes asked of the kernel: a key picture is a burst of packets.
  int ReceiveBuffer = 1 << 20;
  int SendBuffer = 1 << 20;
  // The largest datagram read.
  size_t MaxDatagram = 2048;
};

// One bound UDP socket (IPv4 or IPv6) with a reader task that hands every datagram, with its
// sender, to Receive. Sends may come from any task.
class UDPConn {
 public:
  using ReceiveFunc = std::function<void(std::span<uint8_t> datagram, const std::string& ip, int port)>;

  // Binds ip (a literal) and port (0: any).
  static core::Result<std::unique_ptr<UDPConn>> Listen(const std::string& ip, int port,
                                                       UDPConnSettings settings = {});
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Starts the reader; Receive is called on it until Close.
  void Start(ReceiveFunc receive);
  core::Status SendTo(std::span<const uint8_t> datagram, const std::string& ip, int port);
  // Stops and joins the reader and closes the socket; idempotent, never from the reader.
  void Close();

  const std::string& IP() const { return ip_; }
  int Port() const { return port_; }

 private:
  UDPConn(net::SocketHandle fd, std::string ip, int port, UDPConnSettings settings);
  void read();

  net::SocketHandle fd_;
  const std::string ip_;
  const int port_;
  const UDPConnSettings settings_;
  ReceiveFunc receive_;  // set before the reader starts
  std::atomic<bool> closed_{false};
  std::thread reader_;
  std::once_flag closeOnce_;
};

}  // namespace rtclib::ice
