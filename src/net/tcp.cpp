#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

namespace {

using Clock = Stream::Clock;

int64_t toNanos(Clock::time_point t) {
  if (t == Clock::time_point::max()) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds left until `deadline` for poll: -1 for none, 0 when passed.
int pollTimeout(int64_t deadline) {
  if (deadline == INT64_MAX) return -1;
  int64_t now = toNanos(Clock::now());
  if (deadline <= now) return 0;
  int64_t ms = (deadline - now + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : int(ms);
}

core::Error sysError(const char* op, int err) {
  return core::Error(std::string(op) + ": " + std::strerror(err), core::ErrorKind::Transport);
}

// One connect attempt to one address, bounded by `deadline`.
core::Result<int> connectOne(const addrinfo* ai, int64_t deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::unexpected(sysError("socket", errno));
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    return std::unexpected(sysError("connect", err));
  }
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      close(fd);
      return core::Fail("connect: i/o timeout", core::ErrorKind::Timeout);
    }
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    close(fd);
    return std::unexpected(sysError("connect", err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout) {
  std::string addr = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return core::Fail("dial tcp " + addr + ": " + gai_strerror(rc), core::ErrorKind::Transport);
  int64_t deadline = toNanos(Clock::now() + timeout);
  core::Error last("dial tcp " + addr + ": no address", core::ErrorKind::Transport);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) {
      freeaddrinfo(list);
      return std::unique_ptr<TcpConn>(new TcpConn(*fd, addr));
    }
    last = core::Error("dial tcp " + addr + ": " + fd.error().Text(), fd.error().Kind());
    if (fd.error().Kind() == core::ErrorKind::Timeout) break;
  }
  freeaddrinfo(list);
  return std::unexpected(last);
}

TcpConn::TcpConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

std::unique_ptr<TcpConn> AdoptTcp(int fd, std::string addr) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TcpConn>(new TcpConn(fd, std::move(addr)));
}

TcpConn::~TcpConn() {
  Close();
}

void TcpConn::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = toNanos(t);
}

void TcpConn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = toNanos(t);
}

std::string TcpConn::LocalAddr() const {
  if (fd_ < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  if (ss.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

core::Status TcpConn::wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (shut_) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(sysError("poll", errno));
    if (r == 0) {
      // The deadline may have moved while we waited.
      if (pollTimeout(deadline) == 0) return core::Fail("i/o timeout", core::ErrorKind::Timeout);
      continue;
    }
    return {};
  }
}

core::Status TcpConn::WaitReadable(Op op) {
  return wait(POLLIN, op == Op::Read ? readDeadline_ : writeDeadline_);
}
core::Status TcpConn::WaitWritable(Op op) {
  return wait(POLLOUT, op == Op::Read ? readDeadline_ : writeDeadline_);
}

core::Result<size_t> TcpConn::Read(std::span<uint8_t> b) {
  if (b.empty()) return size_t(0);
  for (;;) {
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n > 0) return size_t(n);
    // After Shutdown the end of the stream is our own doing, not the peer's.
    if (shut_) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
    if (n == 0) return core::Fail("EOF", core::ErrorKind::Eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError("read", errno));
    if (auto w = wait(POLLIN, readDeadline_); !w) return std::unexpected(w.error());
  }
}

core::Status TcpConn::Write(std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      b = b.subspan(size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError("write", errno));
    if (auto w = wait(POLLOUT, writeDeadline_); !w) return w;
  }
  return {};
}

void TcpConn::Shutdown() {
  // Leaves the descriptor open so that a task still inside poll or recv cannot meet a reused one.
  shut_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Status TcpConn::Close() {
  if (fd_ < 0) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
  Shutdown();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(sysError("close", errno));
  return {};
}

}  // namespace net
