#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/stream.h"

namespace net {

// A socket: a descriptor on POSIX, a SOCKET (an unsigned pointer-sized handle) on Windows.
#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif

// A TCP client connection with a read deadline and a write deadline. The socket is non-blocking;
// every wait goes through poll so that the deadline and Shutdown are honoured.
class TcpConn : public Stream {
 public:
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  core::Result<size_t> Read(std::span<uint8_t> b) override;
  core::Status Write(std::span<const uint8_t> b) override;
  void SetReadDeadline(Clock::time_point t) override;
  void SetWriteDeadline(Clock::time_point t) override;
  void Shutdown() override;
  core::Status Close() override;
  const std::string& RemoteAddr() const override { return addr_; }
  std::string LocalAddr() const override;

  SocketHandle Fd() const { return fd_; }
  // Limits the kernel's send buffer, so that a slow link shows as our own backlog instead of
  // hiding in the kernel. false when the system refused.
  bool SetSendBuffer(int bytes);
  // Bytes written but not yet acknowledged by the other side (Linux: SIOCOUTQ); none where the
  // system cannot tell.
  std::optional<size_t> Unacked() const;
  // Which deadline a wait honours: a TLS read may have to wait for the socket to be writable
  // and still runs under the read deadline.
  enum class Op { Read, Write };
  // Waits until the socket is readable (or writable); Timeout past the deadline of op.
  core::Status WaitReadable(Op op = Op::Read);
  core::Status WaitWritable(Op op = Op::Write);

 private:
  // Adopts a connected socket (made non-blocking here); addr names the peer.
  TcpConn(SocketHandle fd, std::string addr);
  friend core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string&, const std::string&,
                                                        std::chrono::milliseconds);
  friend std::unique_ptr<TcpConn> AdoptTcp(SocketHandle fd, std::string addr);
  core::Status wait(short events, const std::atomic<int64_t>& deadline);

  SocketHandle fd_;
  std::string addr_;
  // Steady clock, nanoseconds since its epoch; INT64_MAX for none.
  std::atomic<int64_t> readDeadline_{INT64_MAX};
  std::atomic<int64_t> writeDeadline_{INT64_MAX};
  std::atomic<bool> shut_{false};
};

// Wraps a connected socket that someone else made (an accepted one, say); takes ownership.
std::unique_ptr<TcpConn> AdoptTcp(SocketHandle fd, std::string addr);

// Connects to `host`:`port`, trying every address the resolver gives until one accepts;
// `timeout` bounds the whole attempt.
core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout);

}  // namespace net
