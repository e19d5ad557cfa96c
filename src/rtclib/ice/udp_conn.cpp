/*
 * Wraps one bound UDP socket whose reader thread hands each datagram, with its sender's address,
 * to a callback. Listen parses the literal, opens and binds the socket and reads back the bound
 * address. Start then launches the reader once, and SendTo may run from any thread meanwhile.
 * Close, also run by the destructor, stops the reader and releases the descriptor. The reader and
 * Close share only the closed_ flag and the socket.
 */
#include "rtclib/ice/udp_conn.h"

#include <cstring>

#include "net/socket.h"
#include "rtclib/opt/recover.h"

namespace rtclib::ice {

const core::Error ErrUDPClosed("udp: closed", core::ErrorKind::Closed);

namespace {

// How often a reader without traffic looks whether it was closed, where shutdown cannot wake it.
constexpr int kPollMs = 200;

// Tries IPv4 first, then IPv6: "::1" fails the AF_INET parse and fills sin6. On false, len is left
// as it was.
bool toSockaddr(const std::string& ip, int port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// Any family other than AF_INET is read as IPv6.
void fromSockaddr(const sockaddr_storage& a, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  ip = buf;
}

}  // namespace

core::Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const std::string& ip, int port,
                                                       UDPConnSettings settings) {
  net::InitSockets();
  sockaddr_storage a;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, a, len)) return core::Fail("udp: not an IP address");
  net::SocketHandle fd = net::OpenSocket(a.ss_family, SOCK_DGRAM, IPPROTO_UDP, false);
  if (fd == net::kNoSocket) return core::Fail("udp: " + net::SocketErrorText(net::LastSocketError()));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&settings.ReceiveBuffer),
             sizeof settings.ReceiveBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&settings.SendBuffer),
             sizeof settings.SendBuffer);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // The error text is taken before CloseSocket, which may overwrite the last socket error.
    auto text = net::SocketErrorText(net::LastSocketError());
    net::CloseSocket(fd);
    return core::Fail("udp: bind: " + text);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With port 0 the kernel picks the port; getsockname reports it, so Port() returns the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::string boundIP;
  int boundPort = 0;
  fromSockaddr(bound, boundIP, boundPort);
  return std::unique_ptr<UDPConn>(new UDPConn(fd, boundIP, boundPort, settings));
}

UDPConn::UDPConn(net::SocketHandle fd, std::string ip, int port, UDPConnSettings settings)
    : fd_(fd), ip_(std::move(ip)), port_(port), settings_(settings) {}

UDPConn::~UDPConn() {
  Close();
}

void UDPConn::Start(ReceiveFunc receive) {
  receive_ = std::move(receive);
  // The thread captures this; the destructor's Close joins it before the object goes away.
  reader_ = std::thread([this] { opt::Recover([this] { read(); }); });
}

void UDPConn::read() {
  std::vector<uint8_t> buf(settings_.MaxDatagram);
  while (!closed_.load()) {
    short revents = 0;
    // A timeout (0) or a poll error (below 0) only loops back to re-check closed_, so a reader
    // without traffic notices Close within kPollMs.
    int n = net::PollOne(fd_, POLLIN, kPollMs, &revents);
    if (n <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    auto got = recvfrom(fd_, reinterpret_cast<char*>(buf.data()), buf.size(), 0,
                        reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < 0) continue;  // ICMP errors of earlier sends, or the shutdown of Close
    std::string ip;
    int port = 0;
    fromSockaddr(from, ip, port);
    // The span points into the reader's reused buffer and is valid only during the call, which
    // runs on the reader thread.
    if (receive_) receive_(std::span<uint8_t>(buf.data(), size_t(got)), ip, port);
  }
}

core::Status UDPConn::SendTo(std::span<const uint8_t> datagram, const std::string& ip, int port) {
  // A send after Close fails with ErrUDPClosed without touching the descriptor.
  if (closed_.load()) return core::Fail(ErrUDPClosed);
  sockaddr_storage a;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, a, len)) return core::Fail("udp: not an IP address");
  auto sent = sendto(fd_, reinterpret_cast<const char*>(datagram.data()), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&a), len);
  if (sent < 0) return core::Fail("udp: send: " + net::SocketErrorText(net::LastSocketError()));
  return {};
}

void UDPConn::Close() {
  std::call_once(closeOnce_, [this] {
    // closed_ is set before shutdown and join, so the loop's next check exits. The socket is
    // closed only after the join, so the reader never polls a released descriptor.
    closed_.store(true);
    // Wakes a reader blocked in poll on Linux; elsewhere the poll period ends it.
    shutdown(fd_, net::kShutBoth);
    if (reader_.joinable()) reader_.join();
    net::CloseSocket(fd_);
  });
}

}  // namespace rtclib::ice
