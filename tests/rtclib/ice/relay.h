#pragma once
// A UDP relay on 127.0.0.1 for the ICE and peer tests: whoever sends to its front is answered
// from it, and what comes in front goes out of its back to one address behind; the address
// behind sees the back, as behind a NAT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace rtclib::testrelay {

// Drops a share of the RTP packets sent to its front (not RTCP, STUN or DTLS), from a fixed seed.
class LossyRelay {
 public:
  explicit LossyRelay(double share) : share_(share) {
    task_ = std::jthread([this](std::stop_token stop) {
      sockaddr_in client{};
      std::minstd_rand random(33);
      std::uniform_real_distribution<double> coin(0, 1);
      std::vector<uint8_t> b(2048);
      while (!stop.stop_requested()) {
        pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        if (p[0].revents & POLLIN) {
          auto got = recvfrom(front_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
          if (got <= 0) continue;
          client = from;
          bool rtp = b[0] >= 128 && b[0] <= 191 && got > 1 && !(b[1] >= 192 && b[1] <= 223);
          if (rtp && coin(random) < share_) {
            dropped_++;
            continue;
          }
          auto server = address(backPort_.load());
          sendto(back_, b.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        }
        if (p[1].revents & POLLIN) {
          auto got = recvfrom(back_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
          if (got > 0)
            sendto(front_, b.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    });
  }
  ~LossyRelay() {
    task_.request_stop();
    task_.join();
    close(front_);
    close(back_);
  }
  // Where we send to, and where the one behind sends to.
  int FrontPort() const { return portOf(front_); }
  int BackPort() const { return portOf(back_); }
  void SetBehind(int port) { backPort_.store(port); }
  int Dropped() const { return dropped_.load(); }

 private:
  static sockaddr_in address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
  }
  static int portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  static int bound() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = address(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
  }
  const double share_;
  int front_ = bound(), back_ = bound();
  std::atomic<int> dropped_{0};
  std::atomic<int> backPort_{0};
  std::jthread task_;
};

}  // namespace rtclib::testrelay
