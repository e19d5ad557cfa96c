#pragma once

// Fixtures of the media model tests: a connected TCP pair on 127.0.0.1, a peer that keeps what
// its reader hands it, and a packet connection that packs at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/tcp.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/rtc/peer.h"

namespace rtclib::rtc::testing {

using Bytes = std::vector<uint8_t>;

// Both ends of one loopback TCP connection.
inline std::pair<std::unique_ptr<net::TcpConn>, std::unique_ptr<net::TcpConn>> TcpPair() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return {};
  }
  auto client = net::DialTcp("127.0.0.1", std::to_string(ntohs(a.sin_port)), std::chrono::seconds(5));
  int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  if (!client || s < 0) return {};
  return {std::move(*client), net::AdoptTcp(s, "accepted")};
}

// Keeps every packet its reader serves; refuses the packet equal to Refuse.
class RecordingPeer : public Peer {
 public:
  std::string ID() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  void SetID(std::string id) override {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn&) override {
    std::lock_guard lock(mu_);
    if (!Refuse.empty() && Bytes(packet.begin(), packet.end()) == Refuse) return core::Fail("refused");
    packets_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }
  // The packets once at least n arrived (what arrived after 10 s otherwise).
  std::vector<Bytes> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return packets_.size() >= n; });
    return packets_;
  }
  std::vector<Bytes> Packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }

  Bytes Refuse;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string id_;
  std::vector<Bytes> packets_;
};

// Packs every packer's packet at once and keeps it.
class Capture : public opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not readable"); }
  std::string RemoteAddr() const override { return "remote"; }
  core::Status Send(const opt::PackFuncs& packers) override {
    std::lock_guard lock(mu_);
    for (const auto& p : packers) {
      Bytes b;
      p(b);
      packets_.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not writable"); }

  std::vector<Bytes> Packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> packets_;
};

}  // namespace rtclib::rtc::testing
