/*
 * A one-connection RTMP server on the loopback interface, for tests. The constructor binds a free
 * port and starts serve on a thread. That thread does the server side of the handshake, then
 * decodes the client's chunks into Msg records. Every message, and every raw byte after the
 * handshake, is kept under mu_ and announced on cv_, so the test thread waits with WaitFor and
 * WaitClosed. Command messages are also passed to the OnCommand callback on the serving thread.
 * Sends from either thread go through SendRaw, serialized by sendMu_, which also guards the client
 * socket fd_.
 */
#include "rtmp/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "rtmp/chunk.h"

namespace rtmptest {

// Returns the first AMF value, or an empty string when it is not text.
std::string Msg::Name() const {
  auto [n, v] = rtmp::getAmf(body);
  return v.Text() ? *v.Text() : "";
}

// Returns the second AMF value, read after the first value's n bytes, or -1 when it is not a
// number.
double Msg::Txn() const {
  auto [n, v] = rtmp::getAmf(body);
  auto [m, t] = rtmp::getAmf(std::span(body).subspan(n));
  return t.Number() ? *t.Number() : -1;
}

FakeServer::FakeServer(OnCommand onCommand) : onCommand_(std::move(onCommand)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 4);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so serve finds port_ set and the socket already listening.
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  // Shutting down the sockets makes a pending accept4 or recv in serve return, so the join below
  // does not block.
  shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lock(sendMu_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  thread_.join();
  close(listenFd_);
  if (fd_ >= 0) close(fd_);
}

std::string FakeServer::Link(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

void FakeServer::Accept(FakeServer& s, const Msg& m) {
  std::string name = m.Name();
  if (name == "connect") {
    s.Command(3, 0,
              {"_result", m.Txn(), rtmp::Dict{{"fmsVer", "FMS/3,0,1,123"}},
               rtmp::Dict{{"level", "status"}, {"code", "NetConnection.Connect.Success"}}});
  } else if (name == "createStream") {
    // Always hands out stream id 1, which conn_test expects on published messages.
    s.Command(3, 0, {"_result", m.Txn(), rtmp::Null{}, 1});
  } else if (name == "publish") {
    s.Command(
        5, 1,
        {"onStatus", 0, rtmp::Null{}, rtmp::Dict{{"level", "status"}, {"code", "NetStream.Publish.Start"}}});
  }
}

// Writes in a loop until every byte is out. It stops quietly on an error and does nothing before a
// client is connected. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void FakeServer::SendRaw(std::span<const uint8_t> b) {
  std::lock_guard lock(sendMu_);
  while (!b.empty() && fd_ >= 0) {
    ssize_t n = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    b = b.subspan(size_t(n));
  }
}

void FakeServer::Send(uint32_t cs, uint8_t type, uint32_t str, std::span<const uint8_t> body,
                      size_t chunkSize) {
  rtmp::ChunkStream s;
  s.id = cs;
  s.str = str;
  // Sized for the body plus every chunk header at this chunk size.
  std::vector<uint8_t> out(rtmp::HeaderBytes(cs, body.size(), chunkSize) + body.size());
  auto n = s.Write(out, 0, type, body, chunkSize);
  if (n) SendRaw(std::span(out).first(*n));
}

void FakeServer::Command(uint32_t cs, uint32_t str, std::initializer_list<rtmp::Value> values) {
  // Values are encoded into a 64 KiB buffer, which is then cut down to the bytes used.
  std::vector<uint8_t> body(1 << 16);
  size_t n = 0;
  for (const auto& v : values) n += *rtmp::putAmf(std::span(body).subspan(n), v);
  body.resize(n);
  Send(cs, rtmp::kCommand, str, body);
}

std::optional<Msg> FakeServer::WaitFor(const std::function<bool(const Msg&)>& pred,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Msg> found;
  // The predicate is checked again on each notify from serve until it holds or the time-out
  // passes; on time-out, found stays empty.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& m : messages_)
      if (pred(m)) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<Msg> FakeServer::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<uint8_t> FakeServer::Raw() {
  std::lock_guard lock(mu_);
  return raw_;
}

bool FakeServer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void FakeServer::serve() {
  // Only one client is accepted, and serve ends when that client disconnects.
  int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  int one = 1;
  // TCP_NODELAY sends small replies at once.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lock(sendMu_);
    fd_ = c;
  }
  auto readExact = [&](std::vector<uint8_t>& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(c, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  // A fixed seed makes S1 the same on every run.
  std::mt19937 rng(7);
  bool ok = readExact(c0c1, 1537);
  if (ok) {
    s1.resize(1536);
    for (auto& b : s1) b = uint8_t(rng());
    std::vector<uint8_t> s(1 + 1536 + 1536);
    s[0] = 3;
    std::memcpy(s.data() + 1, s1.data(), 1536);
    std::memcpy(s.data() + 1537, c0c1.data() + 1, 1536);  // S2 echoes C1
    SendRaw(s);
    ok = readExact(c2, 1536);
  }

  rtmp::ChunkReader reader;
  std::vector<uint8_t> buf;
  uint8_t tmp[65536];
  while (ok) {
    ssize_t r = recv(c, tmp, sizeof tmp, 0);
    if (r <= 0) break;
    {
      std::lock_guard lock(mu_);
      raw_.insert(raw_.end(), tmp, tmp + r);
    }
    // buf keeps the bytes of incomplete chunks across recv calls.
    buf.insert(buf.end(), tmp, tmp + r);
    size_t off = 0;
    // Read returns the number of bytes it consumed, or 0 when the rest is an incomplete chunk,
    // which ends this inner loop until more data arrives.
    while (size_t used = reader.Read(std::span(buf).subspan(off), [&](rtmp::ChunkStream& cs, auto body) {
      Msg m{cs.id, cs.mt, cs.str, std::vector<uint8_t>(body.begin(), body.end()), cs.ts};
      // The client's new chunk size takes effect inside the callback, so later chunks in the same
      // buffer are read with it.
      if (m.type == rtmp::kSetChunkSize && body.size() >= 4)
        reader.insize = uint32_t(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
      {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
      }
      cv_.notify_all();
      // Called outside mu_, so the callback can send replies while waiters read the messages.
      if (m.type == rtmp::kCommand) onCommand_(*this, m);
    })) {
      off += used;
    }
    buf.erase(buf.begin(), buf.begin() + ptrdiff_t(off));
  }
  // Set when the client closes or the handshake fails, which wakes WaitClosed.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace rtmptest
