/*
 * Dials TCP connections and gives them blocking reads and writes with deadlines. DialTcp resolves
 * the host and tries each address in turn with a non-blocking connect, all under one deadline,
 * wrapping the first socket that connects in a TcpConn. TcpConn keeps its socket non-blocking:
 * Read and Write try the system call and, when it would block, wait in poll until the socket is
 * ready or that direction's deadline passes. Deadlines are atomic nanosecond counts of the steady
 * clock, INT64_MAX for none, so another task can move them during a wait. Shutdown sets a flag
 * every wait checks and shuts the socket; Close then releases it.
 */
#include "net/tcp.h"

#include <cstring>

#include "net/socket.h"

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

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
  // Rounding up keeps a wait from ending just short of the deadline and spinning: 1.2 ms left
  // gives 2. Clamped for poll's int argument.
  int64_t ms = (deadline - now + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : int(ms);
}

core::Error sysError(const char* op, int err) {
  // Every system call failure is of kind Transport, whatever the error number.
  return core::Error(std::string(op) + ": " + SocketErrorText(err), core::ErrorKind::Transport);
}

#if defined(_WIN32)
// Winsock does not wake a poll when another task shuts the socket down, so waits there look at
// the shutdown flag at least this often.
constexpr int kShutdownCheckMs = 100;
#endif

void noDelay(SocketHandle fd) {
  int one = 1;
  // Disables Nagle's algorithm, so small writes go out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Waits until a non-blocking connect has finished, one way or the other; false on time-out.
bool waitConnected(SocketHandle fd, int64_t deadline) {
  for (;;) {
#if defined(_WIN32)
    // select, not WSAPoll: older Windows never reports a refused connect to WSAPoll.
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(fd, &w);
    FD_SET(fd, &e);
    int ms = pollTimeout(deadline);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // A negative ms, meaning no deadline, passes a null timeval and waits without limit.
    int r = select(0, nullptr, &w, &e, ms < 0 ? nullptr : &tv);
#else
    int r = PollOne(fd, POLLOUT, pollTimeout(deadline));
#endif
    // An interrupted wait is retried, with the time left computed afresh.
    if (r < 0 && WouldBlock(LastSocketError())) continue;
    // Whether the connect succeeded or failed is read afterwards from SO_ERROR.
    return r != 0;
  }
}

// One connect attempt to one address, bounded by `deadline`.
core::Result<SocketHandle> connectOne(const addrinfo* ai, int64_t deadline) {
  SocketHandle fd = OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
  if (fd == kNoSocket) return std::unexpected(sysError("socket", LastSocketError()));
  // An immediate failure other than "in progress" closes the socket at once.
  if (connect(fd, ai->ai_addr, int(ai->ai_addrlen)) != 0 && !ConnectInProgress(LastSocketError())) {
    int err = LastSocketError();
    CloseSocket(fd);
    return std::unexpected(sysError("connect", err));
  }
  if (!waitConnected(fd, deadline)) {
    CloseSocket(fd);
    return core::Fail("connect: i/o timeout", core::ErrorKind::Timeout);
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) {
    CloseSocket(fd);
    return std::unexpected(sysError("connect", err));
  }
  noDelay(fd);
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<TcpConn>> DialTcp(const std::string& host, const std::string& port,
                                               std::chrono::milliseconds timeout) {
  InitSockets();
  std::string addr = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Returns only the address families the host has configured addresses for.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return core::Fail("dial tcp " + addr + ": " + gai_strerror(rc), core::ErrorKind::Transport);
  // One deadline covers all addresses: a 5 s timeout over three addresses is 5 s in all, not 5 s
  // each.
  int64_t deadline = toNanos(Clock::now() + timeout);
  // Returned as is only when the lookup gave an empty list.
  core::Error last("dial tcp " + addr + ": no address", core::ErrorKind::Transport);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) {
      freeaddrinfo(list);
      return std::unique_ptr<TcpConn>(new TcpConn(*fd, addr));
    }
    // Each failure replaces the last, so only the final address's error and kind are reported.
    last = core::Error("dial tcp " + addr + ": " + fd.error().Text(), fd.error().Kind());
    // After a time-out the shared deadline has passed, and later addresses would get no time.
    if (fd.error().Kind() == core::ErrorKind::Timeout) break;
  }
  freeaddrinfo(list);
  return std::unexpected(last);
}

TcpConn::TcpConn(SocketHandle fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {
  // A socket given to AdoptTcp may still be blocking; Read and Write depend on it not being so.
  SetNonBlocking(fd_);
}

std::unique_ptr<TcpConn> AdoptTcp(SocketHandle fd, std::string addr) {
  noDelay(fd);
  return std::unique_ptr<TcpConn>(new TcpConn(fd, std::move(addr)));
}

TcpConn::~TcpConn() {
  // Close on an already closed connection fails with Closed, which the destructor ignores.
  Close();
}

void TcpConn::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = toNanos(t);
}

void TcpConn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = toNanos(t);
}

bool TcpConn::SetSendBuffer(int bytes) {
  if (fd_ == kNoSocket) return false;
  return setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

std::optional<size_t> TcpConn::Unacked() const {
#if defined(__linux__)
  int n = 0;
  // Bytes still in the kernel's send queue, only on Linux; elsewhere, once closed or on failure,
  // nothing.
  if (fd_ == kNoSocket || ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return size_t(n);
#else
  return std::nullopt;
#endif
}

std::string TcpConn::LocalAddr() const {
  if (fd_ == kNoSocket) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  // Brackets keep the port separator unambiguous for IPv6, as in "[::1]:443".
  if (ss.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

core::Status TcpConn::wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    // Checked before every poll, so a Shutdown from another task ends the wait; on Windows within
    // kShutdownCheckMs.
    if (shut_) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
    int timeout = pollTimeout(deadline);
#if defined(_WIN32)
    if (timeout < 0 || timeout > kShutdownCheckMs) timeout = kShutdownCheckMs;
#endif
    int r = PollOne(fd_, events, timeout);
    if (r < 0) {
      int err = LastSocketError();
      if (WouldBlock(err)) continue;
      return std::unexpected(sysError("poll", err));
    }
    if (r == 0) {
      // The deadline may have moved while we waited.
      if (pollTimeout(deadline) == 0) return core::Fail("i/o timeout", core::ErrorKind::Timeout);
      continue;
    }
    return {};
  }
}

core::Status TcpConn::WaitReadable(Op op) {
  // The op picks the deadline, not the event: a Read that must wait for writability still runs
  // under the read deadline.
  return wait(POLLIN, op == Op::Read ? readDeadline_ : writeDeadline_);
}
core::Status TcpConn::WaitWritable(Op op) {
  return wait(POLLOUT, op == Op::Read ? readDeadline_ : writeDeadline_);
}

core::Result<size_t> TcpConn::Read(std::span<uint8_t> b) {
  // The only zero-count return; any other success has at least one byte.
  if (b.empty()) return size_t(0);
  for (;;) {
    ptrdiff_t n = RecvSome(fd_, b.data(), b.size());
    if (n > 0) return size_t(n);
    int err = n < 0 ? LastSocketError() : 0;
    // After Shutdown the end of the stream is our own doing, not the peer's.
    if (shut_) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
    // recv returns 0 only when the peer has closed its side.
    if (n == 0) return core::Fail("EOF", core::ErrorKind::Eof);
    if (!WouldBlock(err)) return std::unexpected(sysError("read", err));
    if (auto w = wait(POLLIN, readDeadline_); !w) return std::unexpected(w.error());
  }
}

core::Status TcpConn::Write(std::span<const uint8_t> b) {
  while (!b.empty()) {
    ptrdiff_t n = SendSome(fd_, b.data(), b.size());
    // A partial send moves the span on, and the loop sends the rest.
    if (n >= 0) {
      b = b.subspan(size_t(n));
      continue;
    }
    int err = LastSocketError();
    if (!WouldBlock(err)) return std::unexpected(sysError("write", err));
    if (auto w = wait(POLLOUT, writeDeadline_); !w) return w;
  }
  return {};
}

void TcpConn::Shutdown() {
  // Leaves the descriptor open so that a task still inside poll or recv cannot meet a reused one.
  shut_ = true;
  // shutdown wakes a POSIX poll or recv blocked on this socket in another task.
  if (fd_ != kNoSocket) ::shutdown(fd_, kShutBoth);
}

core::Status TcpConn::Close() {
  if (fd_ == kNoSocket) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
  // Shutdown first sets shut_, so waits in other tasks stop before the descriptor is released.
  Shutdown();
  int rc = CloseSocket(fd_);
  int err = rc != 0 ? LastSocketError() : 0;
  // Cleared even when close failed, so the handle is never closed twice.
  fd_ = kNoSocket;
  if (rc != 0) return std::unexpected(sysError("close", err));
  return {};
}

}  // namespace net
