/*
 * Exercises the TCP and TLS stream layer against real peers on the loopback interface. A small
 * in-process Listener serves one connection per test, and an openssl s_server started by the Tls
 * fixture acts as the TLS peer. The TCP tests check that refused dials, passed deadlines and
 * shutdowns come back as the Transport, Timeout and Closed error kinds, and that read and write
 * deadlines are kept apart. The TLS tests dial with DialTcp, set a deadline, then hand the stream
 * to StartTls, with SSL_CERT_FILE pointed at the CA file the case should trust.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "net/tcp.h"
#include "net/test_peers.h"
#include "net/tls.h"
#include "support/process.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A one-connection listener on 127.0.0.1 that hands the accepted socket to `serve`.
class Listener {
 public:
  // The address is zeroed, so port 0 is bound and the kernel picks a free port; getsockname reads
  // that port back for Port(). Only one connection is ever accepted.
  explicit Listener(std::function<void(int)> serve) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // serve is copied into the thread, so the caller's lambda object need not outlive the
    // constructor.
    thread_ = std::thread([this, serve] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        close(c);
      }
    });
  }
  // Shutting down the listening socket lets a thread still blocked in accept return, so join can
  // finish. join also waits for serve, which in these tests blocks in recv until the client goes.
  // The client must therefore be closed first, which holds because each test declares its
  // connection after the Listener.
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// FreePort gives a port with no listener, so the connect is refused, and the system's message must
// reach the error text.
TEST(Tcp, ClosedPortIsATransportError) {
  auto c = DialTcp("127.0.0.1", std::to_string(testpeers::FreePort()), 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Kind(), core::ErrorKind::Transport);
  EXPECT_NE(c.error().Text().find("Connection refused"), std::string::npos) << c.error().Text();
}

TEST(Tcp, ReadsWritesAndHonoursTheDeadline) {
  std::promise<std::string> got;
  // The server greets with "hello", hands whatever its first recv returns to the promise, then
  // waits.
  Listener l([&](int fd) {
    send(fd, "hello", 5, 0);
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    got.set_value(std::string(buf, n > 0 ? size_t(n) : 0));
    recv(fd, buf, sizeof buf, 0);  // hold the connection open until the client goes
  });
  auto c = DialTcp("localhost", l.Port(), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), "localhost:" + l.Port());
  uint8_t buf[16];
  size_t total = 0;
  // A single Read may return fewer than the five bytes sent, so the reads are summed.
  while (total < 5) {
    auto n = (*c)->Read(std::span(buf + total, sizeof buf - total));
    ASSERT_TRUE(n) << n.error().Text();
    total += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  const uint8_t out[] = {'w', 'o', 'r', 'l', 'd'};
  ASSERT_TRUE((*c)->Write(out));
  EXPECT_EQ(got.get_future().get(), "world");

  // The server sends nothing more, so this read can end only at the 100 ms deadline. The 90 ms
  // lower bound shows the read actually waited rather than failing at once.
  auto start = std::chrono::steady_clock::now();
  (*c)->SetDeadline(start + 100ms);
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Kind(), core::ErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

// A reader task keeps its own deadline while writers set theirs: a passed write deadline
// does not cut a read short, and a passed read deadline does not stop writes.
TEST(Tcp, ReadAndWriteDeadlinesAreSeparate) {
  std::promise<std::string> got;
  Listener l([&](int fd) {
    char buf[16];
    // The server answers "ok" only after the one byte arrives, which proves the write under a past
    // write deadline went through.
    if (recv(fd, buf, 1, 0) == 1) send(fd, "ok", 2, 0);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    got.set_value(std::string(buf, n > 0 ? size_t(n) : 0));
  });
  auto c = DialTcp("127.0.0.1", l.Port(), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().rfind("127.0.0.1:", 0), 0u) << (*c)->LocalAddr();

  (*c)->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  const uint8_t ping[] = {'a'};
  ASSERT_TRUE((*c)->Write(ping));  // room in the socket buffer: no wait, so no deadline
  uint8_t buf[2];
  size_t total = 0;
  while (total < 2) {
    auto n = (*c)->Read(std::span(buf + total, sizeof buf - total));
    ASSERT_TRUE(n) << n.error().Text();
    total += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");

  (*c)->SetWriteDeadline(std::chrono::steady_clock::time_point::max());
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  // With writes unbounded again, only the 20 ms read deadline applies. The write that follows must
  // still succeed after the read timed out.
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Kind(), core::ErrorKind::Timeout);
  EXPECT_EQ(n.error().Text(), "i/o timeout");
  const uint8_t out[] = {'b', 'y', 'e'};
  ASSERT_TRUE((*c)->Write(out));
  EXPECT_EQ(got.get_future().get(), "bye");
}

// Shutdown is called on the main thread while the async task is blocked in Read.
TEST(Tcp, ShutdownFromAnotherTaskEndsABlockedRead) {
  Listener l([](int fd) {
    char buf[16];
    recv(fd, buf, sizeof buf, 0);
  });
  auto c = DialTcp("127.0.0.1", l.Port(), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return (*c)->Read(buf);
  });
  // The read has nothing to return until the shutdown.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  (*c)->Shutdown();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  // After the shutdown, writes fail, the first Close succeeds and a second Close reports failure.
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::Closed);
  const uint8_t out[] = {1};
  EXPECT_FALSE((*c)->Write(out));
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
}

class Tls : public ::testing::Test {
 protected:
  // Builds the test CA in the temporary directory and starts the server on a free port. -rev makes
  // s_server send each received line back reversed. On a startup timeout the server's stderr is
  // printed.
  void SetUp() override {
    std::string err = testpeers::MakeTestCa(dir_.Path());
    ASSERT_EQ(err, "");
    port_ = testpeers::FreePort();
    server_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
        dir_.Path() + "/server.pem", "-key", dir_.Path() + "/server.key", "-rev", "-quiet"});
    ASSERT_TRUE(testpeers::WaitForPort(port_, 10s)) << server_->Stderr();
  }

  // setenv changes the whole process, with overwrite on, so each call replaces the CA chosen by
  // the previous one. The 5 s deadline is set before the handshake so StartTls cannot block
  // without end.
  core::Result<std::unique_ptr<Stream>> dial(const std::string& host, const std::string& caFile) {
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    auto tcp = DialTcp(host, std::to_string(port_), 2s);
    if (!tcp) return std::unexpected(tcp.error());
    (*tcp)->SetDeadline(std::chrono::steady_clock::now() + 5s);
    return StartTls(std::move(*tcp), host);
  }

  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> server_;
};

// "abc\n" must come back reversed. Reading continues until the newline, since the reply may arrive
// in pieces.
TEST_F(Tls, VerifiedConnectionCarriesData) {
  auto c = dial("localhost", dir_.Path() + "/ca.pem");
  ASSERT_TRUE(c) << c.error().Text();
  std::string line = "abc\n";
  ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
  std::string got;
  uint8_t buf[64];
  while (got.find('\n') == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "cba\n");
}

// The certificate names only DNS:localhost. Dialling by IP fails verification of the name, while
// trusting the other CA fails in the handshake. Both are Transport errors with distinct codes.
TEST_F(Tls, RefusesWhatItCannotVerify) {
  struct Case {
    const char* name;
    std::string host, ca;
    int code;
    const char* text;
  } cases[] = {
      {"IP literal not in the certificate", "127.0.0.1", "/ca.pem", kTlsVerifyFailed,
       "tls: certificate is not valid for 127.0.0.1"},
      {"issuer not trusted", "localhost", "/other.pem", kTlsHandshakeFailed,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    auto r = dial(c.host, dir_.Path() + c.ca);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::Transport) << c.name;
    EXPECT_EQ(r.error().Code(), c.code) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

TEST(TlsHandshake, PlainPeerFailsWithinTheDeadline) {
  // A peer that accepts and says nothing: the handshake must give up at the deadline.
  Listener l([](int fd) {
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  auto tcp = DialTcp("127.0.0.1", l.Port(), 2s);
  ASSERT_TRUE(tcp);
  (*tcp)->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  auto c = StartTls(std::move(*tcp), "localhost");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Code(), kTlsHandshakeFailed);
  EXPECT_EQ(c.error().Text(), "tls: i/o timeout");
}

}  // namespace
}  // namespace net
