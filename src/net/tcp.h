#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/stream.h"

namespace net {

// A TCP client connection with a deadline for reads and writes. The socket is non-blocking;
// every wait goes through poll so that the deadline and Shutdown are honoured.
class TcpConn : public Stream {
 public:
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  core::Result<size_t> Read(std::span<uint8_t> b) override;
  core::Status Write(std::span<const uint8_t> b) override;
  void SetDeadline(Clock::time_point t) override;
  void Shutdown() override;
  core::Status Close() override;
  const std::string& RemoteAddr() const override { return addr_; }

  int Fd() const { return fd_; }
  // Waits until the socket is readable (or writable); Timeout past the deadline.
  core::Status WaitReadable();
  core::Status WaitWritable();

 private:
  TcpConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  friend core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string&, const std::string&,
                                                        std::chrono::milliseconds);
  core::Status wait(short events);

  int fd_;
  std::string addr_;
  std::atomic<int64_t> deadline_{INT64_MAX};  // steady clock, nanoseconds since its epoch
  std::atomic<bool> shut_{false};
};

// Connects to `host`:`port`, trying every address the resolver gives until one accepts;
// `timeout` bounds the whole attempt.
core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout);

}  // namespace net
