#pragma once

// The few socket calls that differ between POSIX and Winsock, for the files that talk to sockets
// directly (TCP, the TLS record layer, the media transport). Not for headers that the rest of the
// program includes: <winsock2.h> brings the whole Windows API with it.

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "net/tcp.h"

namespace net {

#if defined(_WIN32)
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
#else
constexpr SocketHandle kNoSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Starts the socket library once per process (Winsock needs it; POSIX has nothing to start).
void InitSockets();

// The error of the last failed socket call on this thread, and its text.
int LastSocketError();
std::string SocketErrorText(int err);
// The error says "try again later" (a non-blocking call that would block, or a signal).
bool WouldBlock(int err);
// The error of a non-blocking connect that is under way.
bool ConnectInProgress(int err);

// A new socket that does not leak into child processes; non-blocking when asked.
SocketHandle OpenSocket(int family, int type, int protocol, bool nonBlocking);
bool SetNonBlocking(SocketHandle s);
int CloseSocket(SocketHandle s);
// send() that never raises SIGPIPE: a peer that went away is a write error.
ptrdiff_t SendSome(SocketHandle s, const void* data, size_t len);
ptrdiff_t RecvSome(SocketHandle s, void* data, size_t len);
// poll() over one socket; the number of ready sockets, 0 on time-out, -1 on error.
int PollOne(SocketHandle s, short events, int timeoutMs, short* revents = nullptr);

}  // namespace net
