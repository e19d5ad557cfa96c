/*
 * Implements the socket helpers twice, over Winsock and over POSIX, chosen at compile time, so
 * callers see one set of signatures. Both versions read errors back through LastSocketError, make
 * sockets that child processes do not inherit, and report a send to a closed peer as an error
 * rather than a signal.
 */
#include "net/socket.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace net {

#if defined(_WIN32)

void InitSockets() {
  // Never undone: the sockets live as long as the process.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastSocketError() {
  return WSAGetLastError();
}

std::string SocketErrorText(int err) {
  char buf[256] = {};
  // The English system message loses its trailing newline, spaces and final period; when
  // FormatMessage finds none, the text is "socket error N".
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(err),
                           MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) buf[--n] = 0;
  if (n == 0) return "socket error " + std::to_string(err);
  return buf;
}

bool WouldBlock(int err) {
  // An interrupted call counts as "try again" as well, so callers simply loop.
  return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

bool ConnectInProgress(int err) {
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK; POSIX uses EINPROGRESS.
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

SocketHandle OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  InitSockets();
  SocketHandle s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != kNoSocket && nonBlocking && !SetNonBlocking(s)) {
    // closesocket may overwrite the thread's error, so it is saved and restored for the caller's
    // LastSocketError.
    int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return kNoSocket;
  }
  return s;
}

bool SetNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

int CloseSocket(SocketHandle s) {
  return closesocket(s);
}

ptrdiff_t SendSome(SocketHandle s, const void* data, size_t len) {
  // Winsock takes int lengths, so longer buffers are clamped; callers loop over partial transfers
  // in any case.
  int n = len > size_t(INT32_MAX) ? INT32_MAX : int(len);
  return send(s, static_cast<const char*>(data), n, 0);
}

ptrdiff_t RecvSome(SocketHandle s, void* data, size_t len) {
  int n = len > size_t(INT32_MAX) ? INT32_MAX : int(len);
  return recv(s, static_cast<char*>(data), n, 0);
}

int PollOne(SocketHandle s, short events, int timeoutMs, short* revents) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int r = WSAPoll(&p, 1, timeoutMs);
  if (revents != nullptr) *revents = p.revents;
  return r;
}

#else

void InitSockets() {}

int LastSocketError() {
  return errno;
}

std::string SocketErrorText(int err) {
  return std::strerror(err);
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

bool ConnectInProgress(int err) {
  return err == EINPROGRESS;
}

SocketHandle OpenSocket(int family, int type, int protocol, bool nonBlocking) {
  // Close-on-exec and non-blocking are set by the same call that makes the socket, with no window
  // in between.
  return socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}

bool SetNonBlocking(SocketHandle s) {
  int flags = fcntl(s, F_GETFL);
  if (flags < 0) return false;
  // An already non-blocking socket needs no second fcntl.
  return (flags & O_NONBLOCK) != 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int CloseSocket(SocketHandle s) {
  return ::close(s);
}

ptrdiff_t SendSome(SocketHandle s, const void* data, size_t len) {
  // MSG_NOSIGNAL turns a send to a vanished peer into an EPIPE error instead of SIGPIPE.
  return send(s, data, len, MSG_NOSIGNAL);
}

ptrdiff_t RecvSome(SocketHandle s, void* data, size_t len) {
  return recv(s, data, len, 0);
}

int PollOne(SocketHandle s, short events, int timeoutMs, short* revents) {
  pollfd p{s, events, 0};
  int r = poll(&p, 1, timeoutMs);
  if (revents != nullptr) *revents = p.revents;
  return r;
}

#endif

}  // namespace net
