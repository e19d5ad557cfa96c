// The server on a UDP socket of 127.0.0.1, serving every datagram on a task of its own,
// against OpenSSL's and GnuTLS's DTLS clients: small MTUs, large certificates, a relay that
// loses one chosen datagram, and clients the server cannot agree with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "rtclib/dtls/conn.h"
#include "rtclib/dtls/errors.h"
#include "support/process.h"

namespace rtclib::dtls {
namespace {

using namespace std::chrono_literals;

int udpSocket(int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// The next datagram of fd within 50 ms, and who sent it.
std::optional<Bytes> recvFrom(int fd, sockaddr_in& from) {
  // The 50 ms poll lets the Server and Relay loops wake up to check their stop tokens and timers
  // when nothing arrives.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 50) <= 0) return std::nullopt;
  // 65536 bytes hold any UDP datagram, so none is cut short. The buffer is then shrunk to the
  // received length.
  Bytes b(65536);
  socklen_t n = sizeof from;
  ssize_t got = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
  if (got < 0) return std::nullopt;
  b.resize(size_t(got));
  return b;
}

// A server Conn on its own socket and task, answering whoever wrote last.
class Server : public opt::PacketConn {
 public:
  // Routes conn_'s output through this object's Send and makes conn_ expect a client certificate
  // with the given fingerprint. done_ completes once conn_ hands out its key exporter. The task
  // starts last, in the body, so every member it touches is already built.
  explicit Server(std::string fingerprint) {
    conn_.SetConn(this);
    conn_.RemoteFingerprint = std::move(fingerprint);
    conn_.GotKeyExporter = [this](KeyExporter) { done_.set_value(); };
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sockaddr_in from{};
        auto d = recvFrom(fd_, from);
        if (!d) {
          // The server's own retransmission timer, polled between datagrams.
          if (auto st = conn_.HandleTimeout(Conn::Clock::now()); !st) {
            std::lock_guard lock(mu_);
            errors_.push_back(st.error().Text());
          }
          continue;
        }
        // Recorded before ServePacket, so any reply that Send makes while serving this datagram
        // goes back to its sender.
        peer_ = from;
        // A failing datagram only adds its error text to errors_, and the loop goes on to the next
        // one.
        if (auto st = conn_.ServePacket(*d); !st) {
          std::lock_guard lock(mu_);
          errors_.push_back(st.error().Text());
        }
      }
    });
  }
  // Stops and joins the task before closing fd_, so the task never polls or sends on a closed
  // descriptor.
  ~Server() override {
    task_.request_stop();
    task_.join();
    close(fd_);
  }

  int Port() const { return port_; }
  // std::promise allows get_future only once, so this may be called once per Server.
  bool WaitDone(std::chrono::seconds timeout) {
    return done_.get_future().wait_for(timeout) == std::future_status::ready;
  }
  // Read after the task has handed out the keys, or once it is stopped.
  Conn& conn() { return conn_; }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // Packs and sends each datagram in turn to peer_, and records it in sent_ only after sendto
  // succeeds. A failing sendto returns at once and leaves later datagrams unsent.
  core::Status Send(const opt::PackFuncs& packers) override {
    for (const auto& pack : packers) {
      Bytes b;
      pack(b);
      if (sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) < 0)
        return core::Fail("sendto failed");
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(b));
    }
    return {};
  }
  // Datagrams reach conn_ only through ServePacket and leave only through Send. Read and Write
  // fail, and the other methods succeed without doing anything.
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1"; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not used"); }
  std::string RemoteAddr() const override { return "127.0.0.1"; }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not used"); }

 private:
  int fd_ = udpSocket();
  int port_ = portOf(fd_);
  sockaddr_in peer_{};  // used by the task only
  // HandleTimeout, polled after each quiet 50 ms, drives retransmission at these intervals. The
  // GnuTLS cases that lose a server datagram recover only through it.
  Conn conn_{DefaultCertificate(), ConnSettings{.InitialRetransmit = 200ms, .MaxRetransmit = 2s}};
  std::promise<void> done_;
  std::mutex mu_;
  std::vector<std::string> errors_;  // guarded by mu_
  std::vector<Bytes> sent_;          // guarded by mu_
  std::jthread task_;                // last: stops before the rest goes
};

enum class Way { ToServer, ToClient };

// Forwards datagrams between a client and the server, and drops the first one that `drop`
// picks; every other datagram passes.
class Relay {
 public:
  using Pick = std::function<bool(Way, const Bytes&)>;
  // front_ faces the client and back_ faces the server. The client's address is taken from each
  // datagram on front_, so ToClient datagrams go to whoever last wrote to the relay.
  Relay(int serverPort, Pick drop) : drop_(std::move(drop)) {
    auto server = loopback(serverPort);
    task_ = std::jthread([this, server](std::stop_token stop) {
      sockaddr_in client{};
      while (!stop.stop_requested()) {
        pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        // A quiet 50 ms only loops back to recheck the stop token.
        if (poll(p, 2, 50) <= 0) continue;
        sockaddr_in from{};
        if (p[0].revents & POLLIN) {
          if (auto d = recvFrom(front_, from)) {
            client = from;
            forward(Way::ToServer, *d, back_, server);
          }
        }
        if (p[1].revents & POLLIN) {
          if (auto d = recvFrom(back_, from)) forward(Way::ToClient, *d, front_, client);
        }
      }
    });
  }
  ~Relay() {
    task_.request_stop();
    task_.join();
    close(front_);
    close(back_);
  }
  int Port() const { return portOf(front_); }
  bool Dropped() const { return dropped_.load(); }

 private:
  // drop_ is consulted only until one datagram has been dropped, so at most one datagram is lost
  // per run. dropped_ is atomic because Dropped is read from the test thread.
  void forward(Way way, const Bytes& d, int fd, const sockaddr_in& to) {
    if (!dropped_.load() && drop_(way, d)) {
      dropped_.store(true);
      return;
    }
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  Pick drop_;
  int front_ = udpSocket(), back_ = udpSocket();
  std::atomic<bool> dropped_{false};
  std::jthread task_;
};

// The first record of a datagram: its type, epoch and, for handshake records, message type.
struct Head {
  uint8_t type = 0;
  uint16_t epoch = 0;
  int handshake = -1;
};
// A datagram shorter than a record header yields the defaults: type 0, epoch 0 and handshake -1.
// The message type is read only from epoch 0, because from epoch 1 the fragment begins with an IV
// rather than a message header.
Head head(const Bytes& d) {
  Head h;
  if (d.size() < kRecordHeaderLen) return h;
  h.type = d[0];
  h.epoch = uint16_t(d[3] << 8 | d[4]);
  if (h.type == kTypeHandshake && h.epoch == 0 && d.size() > kRecordHeaderLen)
    h.handshake = d[kRecordHeaderLen];
  return h;
}

// Holds a client certificate and key that the openssl command writes into a temporary directory,
// together with the fingerprint the server is told to expect.
struct Identity {
  testsupport::TempDir dir;
  std::string cert = dir.Path() + "/client.pem", key = dir.Path() + "/client.key";
  std::string fingerprint;

  // keyArgs picks the key type. The fingerprint is the text after the first '=' in openssl's
  // output, prefixed with "sha-256 ".
  explicit Identity(const std::vector<std::string>& keyArgs) {
    std::vector<std::string> argv{"openssl", "req", "-x509", "-nodes",     "-keyout", key,
                                  "-out",    cert,  "-subj", "/CN=client", "-days",   "1"};
    argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
    auto r = testsupport::Run(argv, 120s);
    if (r.status != 0) throw std::runtime_error("openssl req: " + r.err);
    testsupport::Process p({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    auto line = p.ReadLine(10s);
    if (!line || line->find('=') == std::string::npos) throw std::runtime_error("openssl x509");
    fingerprint = "sha-256 " + line->substr(line->find('=') + 1);
  }
};

// Function-local statics, so each key is generated once per test process, on first use, and shared
// by every case.
const Identity& ecdsa() {
  static const Identity id({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  return id;
}
const Identity& rsa4096() {
  static const Identity id({"-newkey", "rsa:4096"});
  return id;
}

enum class Client { OpenSSL, GnuTLS };

// The client's command line, with its standard input closed so that it ends after the
// handshake, exporting the SRTP keying material.
std::vector<std::string> clientArgv(Client c, int port, const Identity& id,
                                    const std::vector<std::string>& extra) {
  // sh runs the client with /dev/null as its input. The trailing "sh" fills $0 so the client's
  // words become "$@", and exec makes the process the client itself.
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" </dev/null", "sh"};
  if (c == Client::OpenSSL) {
    argv.insert(argv.end(), {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                             id.cert, "-key", id.key, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                             "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
  } else {
    argv.insert(argv.end(),
                {"gnutls-cli", "--udp", "--insecure", "-p", std::to_string(port), "--x509certfile", id.cert,
                 "--x509keyfile", id.key, "--srtp-profiles=SRTP_AES128_CM_HMAC_SHA1_80",
                 "--keymatexport=EXTRACTOR-dtls_srtp", "--keymatexportsize=60"});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // gnutls-cli takes the host as its last argument, so the case's extra options go before it.
  if (c == Client::GnuTLS) argv.push_back("127.0.0.1");
  return argv;
}

// Limits the client to DTLS 1.2 with the single ECDHE-ECDSA AES-128 SHA-1 suite, once for each
// client's syntax.
const std::vector<std::string> kOpenSSL12{"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"};
const std::string kGnuTLS12 =
    "--priority=NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-"
    "ALL:+SHA1";

// The hexadecimal keying material that the client prints.
std::string exported(testsupport::Process& p) {
  // Reads lines, waiting up to 20 s for each, until one carries either label, and returns the hex
  // after that label. A client that ends or falls silent gives an empty string.
  while (auto line = p.ReadLine(20s)) {
    for (const char* tag : {"Keying material: ", "Key material: "}) {
      auto at = line->find(tag);
      if (at != std::string::npos) return line->substr(at + std::string(tag).size());
    }
  }
  return "";
}

// Writes two lowercase digits per byte, high nibble first, so {0x0A, 0xFF} gives "0aff".
std::string lowerHex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each case starts a fresh Server, adds a Relay only when the case drops a datagram, and points
// the client at whichever of the two listens for it. A case passes when the server reaches
// kComplete and both 60-byte exports match.
TEST(Interop, CompletesWithIndependentClientsOverSmallMTUsAndOneLostDatagram) {
  struct Case {
    const char* name;
    Client client;
    const Identity& (*id)();
    std::vector<std::string> args;
    Relay::Pick drop;  // nothing: no relay
  } cases[] = {
      {"OpenSSL", Client::OpenSSL, ecdsa, kOpenSSL12, nullptr},
      // The certificate, and with it the client's flight, cut into 300-byte datagrams.
      {"OpenSSL at a 300-byte MTU",
       Client::OpenSSL,
       ecdsa,
       {"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-mtu", "300"},
       nullptr},
      {"OpenSSL with a 4096-bit RSA certificate at a 1200-byte MTU",
       Client::OpenSSL,
       rsa4096,
       {"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-mtu", "1200"},
       nullptr},
      {"GnuTLS", Client::GnuTLS, ecdsa, {kGnuTLS12}, nullptr},
      {"GnuTLS with a 4096-bit RSA certificate at a 400-byte MTU",
       Client::GnuTLS,
       rsa4096,
       {kGnuTLS12, "--mtu=400"},
       nullptr},
      {"OpenSSL losing our ServerHello", Client::OpenSSL, ecdsa, kOpenSSL12,
       [](Way w, const Bytes& d) { return w == Way::ToClient && head(d).handshake == kServerHello; }},
      {"OpenSSL losing our Finished", Client::OpenSSL, ecdsa, kOpenSSL12,
       [](Way w, const Bytes& d) { return w == Way::ToClient && head(d).epoch == 1; }},
      {"OpenSSL at a 300-byte MTU losing its first certificate fragment",
       Client::OpenSSL,
       ecdsa,
       {"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-mtu", "300"},
       [](Way w, const Bytes& d) { return w == Way::ToServer && head(d).handshake == kCertificate; }},
      // GnuTLS, holding the rest of our flight, waits for us: only our timer repeats it.
      {"GnuTLS losing our ServerHello",
       Client::GnuTLS,
       ecdsa,
       {kGnuTLS12},
       [](Way w, const Bytes& d) { return w == Way::ToClient && head(d).handshake == kServerHello; }},
      {"GnuTLS losing our Finished",
       Client::GnuTLS,
       ecdsa,
       {kGnuTLS12},
       [](Way w, const Bytes& d) { return w == Way::ToClient && head(d).epoch == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.id().fingerprint);
    std::unique_ptr<Relay> relay;
    if (c.drop) relay = std::make_unique<Relay>(server.Port(), c.drop);
    testsupport::Process client(clientArgv(c.client, relay ? relay->Port() : server.Port(), c.id(), c.args));

    // Read before WaitDone, because the client prints its keying material once its handshake ends.
    // On failure, the client's stderr is shown.
    auto material = exported(client);
    ASSERT_FALSE(material.empty()) << client.Stderr();
    ASSERT_TRUE(server.WaitDone(20s));
    EXPECT_EQ(server.conn().State(), kComplete);
    Bytes ours(60);
    // The server's own keying material, compared as lowercase hex with what the client exported.
    ASSERT_TRUE(server.conn().ExtractSRTPMaster(ours));
    EXPECT_EQ(lowerHex(ours), lower(material));
    // A relay case must actually have lost its datagram, or it would pass without any recovery.
    EXPECT_TRUE(!relay || relay->Dropped());
    client.Wait(20s);
  }
}

// Each refused client must exit with an error. The server's first error must be the case's, and
// its first datagram an alert with the case's code. The Conn must stay in kWaitClientHello.
TEST(Interop, AlertsClientsItCannotServe) {
  struct Case {
    const char* name;
    Client client;
    std::vector<std::string> args;
    core::Error want;
    uint8_t alert;
  } cases[] = {
      {"OpenSSL with DTLS 1.0 only",
       Client::OpenSSL,
       {"-dtls1", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"},
       ErrProtocolVersion,
       70},
      {"GnuTLS with DTLS 1.0 only",
       Client::GnuTLS,
       {"--priority=NORMAL:-VERS-ALL:+VERS-DTLS1.0:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+"
        "SHA1"},
       ErrProtocolVersion,
       70},
      {"OpenSSL offering X25519 only",
       Client::OpenSSL,
       {"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-groups", "X25519"},
       ErrNoSharedCurve,
       40},
      {"GnuTLS offering X25519 only",
       Client::GnuTLS,
       {kGnuTLS12 + ":-GROUP-ALL:+GROUP-X25519"},
       ErrNoSharedCurve,
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(ecdsa().fingerprint);
    testsupport::Process client(clientArgv(c.client, server.Port(), ecdsa(), c.args));
    // Wait gives no status when the client is still running after 30 s.
    auto status = client.Wait(30s);
    ASSERT_TRUE(status) << "the client waits for an answer";
    EXPECT_NE(*status, 0) << client.Stderr();
    auto errors = server.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.want.Text());
    auto sent = server.Sent();
    ASSERT_FALSE(sent.empty());
    // Expects one plaintext record: the type, the DTLS 1.2 version bytes, then eight zero bytes of
    // epoch and sequence. Length 2 follows, then a two-byte body ending in the case's alert code.
    EXPECT_EQ(sent[0], (Bytes{kTypeAlert, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, c.alert}));
    EXPECT_EQ(server.conn().State(), kWaitClientHello);
  }
}

}  // namespace
}  // namespace rtclib::dtls
