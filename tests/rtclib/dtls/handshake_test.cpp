// The server against OpenSSL's DTLS 1.2 client, bridged through a UDP socket on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/bytes.h"
#include "rtclib/dtls/conn.h"
#include "rtclib/dtls/errors.h"
#include "support/process.h"

namespace rtclib::dtls {
namespace {

using namespace std::chrono_literals;

// Reads each pair of hex digits as one byte, so "0a1b" gives {0x0a, 0x1b}; a trailing odd digit is
// dropped, and std::stoi throws on a pair that is not hex.
Bytes unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// The server's side of the socket: a packet connection that answers whoever wrote last, and
// keeps a copy of everything it sent.
class UDPBridge : public opt::PacketConn {
 public:
  // Binds to port 0 on the loopback address, so the kernel picks a free port; getsockname then
  // reads back which one, for the client's -connect argument.
  UDPBridge() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UDPBridge() override { close(fd_); }

  int Port() const { return port_; }

  // The next datagram from the client, or nothing within the time-out.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout) {
    // Waits with poll first, so a silent client ends in nullopt after the time-out instead of
    // blocking recvfrom forever.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram; the buffer is shrunk to what actually arrived.
    Bytes b(65536);
    socklen_t n = sizeof peer_;
    // Overwrites peer_ with the sender's address, which is how Send comes to answer whoever wrote
    // last.
    ssize_t got = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &n);
    if (got < 0) return std::nullopt;
    b.resize(size_t(got));
    return b;
  }

  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1"; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not used"); }
  std::string RemoteAddr() const override { return "127.0.0.1"; }
  // Packs and sends each packer's output as a datagram of its own, and stops at the first failed
  // sendto; only datagrams that went out are kept in sent.
  core::Status Send(const opt::PackFuncs& packers) override {
    for (const auto& pack : packers) {
      Bytes b;
      pack(b);
      if (sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) < 0)
        return core::Fail("sendto failed");
      sent.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not used"); }

  // Every datagram the server sent, in order; the tests count and parse it to check flights,
  // repeats and sequence numbers.
  std::vector<Bytes> sent;

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in peer_{};
};

// Keeps what the server sends, for tests that need no client to receive it.
class Counter : public opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not used"); }
  std::string RemoteAddr() const override { return ""; }
  // Like UDPBridge::Send without a socket: each packer's bytes become one entry of sent, and
  // sending never fails.
  core::Status Send(const opt::PackFuncs& packers) override {
    for (const auto& pack : packers) {
      Bytes b;
      pack(b);
      sent.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not used"); }

  std::vector<Bytes> sent;
};

// A P-256 client certificate made by the openssl tool, shared by the tests of this file.
struct ClientIdentity {
  // Declared before cert and key, so the directory exists when their paths are built from it.
  testsupport::TempDir dir;
  std::string cert = dir.Path() + "/client.pem", key = dir.Path() + "/client.key";
  std::string fingerprint;  // as the SDP would carry it

  // Makes a fresh self-signed EC key and certificate, then takes the SHA-256 fingerprint from the
  // text after '=' in the openssl x509 output and prefixes it with "sha-256 ".
  ClientIdentity() {
    auto r =
        testsupport::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=client", "-days", "1"},
                         30s);
    if (r.status != 0) throw std::runtime_error("openssl req: " + r.err);
    testsupport::Process p({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    auto line = p.ReadLine(10s);
    if (!line || line->find('=') == std::string::npos) throw std::runtime_error("openssl x509");
    fingerprint = "sha-256 " + line->substr(line->find('=') + 1);
  }
};

const ClientIdentity& identity() {
  // A function-local static, so the openssl commands run once, on first use, and every test shares
  // the same client identity.
  static const ClientIdentity id;
  return id;
}

// s_client with its standard input closed, so that it ends after the handshake.
std::unique_ptr<testsupport::Process> startClient(int port, const std::vector<std::string>& extra) {
  // The shell's "$@" expands to the arguments after the second "sh" (which becomes $0), and exec
  // replaces the shell with openssl, so the Process drives s_client itself with standard input
  // from /dev/null.
  std::vector<std::string> argv{"sh",
                                "-c",
                                "exec \"$@\" </dev/null",
                                "sh",
                                "openssl",
                                "s_client",
                                "-dtls1_2",
                                "-connect",
                                "127.0.0.1:" + std::to_string(port),
                                "-cert",
                                identity().cert,
                                "-key",
                                identity().key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<testsupport::Process>(argv);
}

// The SRTP profile and ECDSA suite the server agrees to; IgnoresClientHellosWithoutAnAgreement
// shows that the 32-bit tag profile or RSA suites alone get no answer.
const std::vector<std::string> kSRTPClient{"-use_srtp", "SRTP_AES128_CM_SHA1_80", "-cipher",
                                           "ECDHE-ECDSA-AES128-SHA"};

// A record kept from a client datagram, with its bytes owned.
struct Held {
  Bytes bytes;
  uint8_t type = 0;
  uint16_t epoch = 0;
  uint8_t handshakeType = 0;
};

// Splits a datagram into records with owned copies of their bytes; a datagram that fails to parse
// gives an empty list.
std::vector<Held> split(Bytes datagram) {
  std::vector<Held> out;
  auto rs = ParseRecords(datagram);
  if (!rs) return out;
  for (const auto& r : *rs) {
    Held h{Bytes(r.Raw.begin(), r.Raw.end()), r.Type, r.Epoch, 0};
    // The message type is read only from epoch 0 handshake records: at epoch 1 the payload is
    // protected, so its first byte is not a message type. Other records keep 0, which find uses to
    // match ChangeCipherSpec.
    if (r.Type == kTypeHandshake && r.Epoch == 0 && r.Payload.size() > 0) h.handshakeType = r.Payload[0];
    out.push_back(std::move(h));
  }
  return out;
}

// Serves one record as a datagram of its own, on a copy (decryption works in place).
core::Status serve(Conn& c, const Bytes& record) {
  // Several tests serve the same record more than once (the ChangeCipherSpec, the Finished), so
  // each call gets its own copy to decrypt into.
  Bytes copy = record;
  return c.ServePacket(copy);
}

struct Harness {
  // Declared before conn, so the bridge exists when the constructor hands conn a pointer to it,
  // and it is destroyed after conn.
  UDPBridge bridge;
  Conn conn;
  std::unique_ptr<testsupport::Process> client;
  int exporters = 0;
  KeyExporter exporter;

  explicit Harness(const std::vector<std::string>& args, std::string fingerprint = identity().fingerprint) {
    conn.SetConn(&bridge);
    conn.RemoteFingerprint = std::move(fingerprint);
    // Counts every key hand-off, so the tests can check the keys are given out exactly once, and
    // only after Finished.
    conn.GotKeyExporter = [this](KeyExporter e) {
      exporters++;
      exporter = std::move(e);
    };
    client = startClient(bridge.Port(), args);
  }

  // The client's first datagram, its ClientHello.
  Bytes hello() {
    auto d = bridge.Recv(10s);
    if (!d) throw std::runtime_error("no ClientHello: " + client->Stderr());
    return *d;
  }

  // The client's records up to its Finished (the first record of epoch 1).
  std::vector<Held> flight() {
    std::vector<Held> out;
    // Gathers datagrams until the last record kept is at epoch 1, the client's Finished; repeated
    // ClientHellos that arrive meanwhile are dropped.
    while (out.empty() || out.back().epoch != 1) {
      auto d = bridge.Recv(10s);
      if (!d) throw std::runtime_error("client flight incomplete: " + client->Stderr());
      for (auto& h : split(*d))
        if (h.handshakeType != kClientHello) out.push_back(std::move(h));
    }
    return out;
  }
};

// Matches only epoch 0 records; the default handshakeType of 0 is what split leaves on a
// ChangeCipherSpec, so find(f, kTypeChangeCipherSpec) finds it.
const Held& find(const std::vector<Held>& f, uint8_t type, uint8_t handshakeType = 0) {
  for (const auto& h : f)
    if (h.type == type && h.epoch == 0 && h.handshakeType == handshakeType) return h;
  throw std::runtime_error("record missing from the client flight");
}

// "CLIENT_RANDOM <client random> <master secret>" from the client's key log.
Bytes masterSecretFromKeyLog(const std::string& path) {
  // Polls the file up to 100 times, 50 ms apart, about 5 s in all, and returns the secret of the
  // first CLIENT_RANDOM line.
  for (int i = 0; i < 100; i++) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      std::istringstream fields(line);
      std::string tag, random, secret;
      if (fields >> tag >> random >> secret && tag == "CLIENT_RANDOM") return unhex(secret);
    }
    std::this_thread::sleep_for(50ms);  // written by the client as it derives its keys
  }
  throw std::runtime_error("no master secret in the key log");
}

// Builds and packs one record; with a cipher spec the payload is protected, and with nullptr, as
// for plainFinished, it goes out in clear.
Bytes sealed(uint8_t type, uint16_t epoch, uint64_t seq, const Bytes& payload,
             std::shared_ptr<cipherSpec> cs) {
  Record r;
  r.Type = type;
  r.Epoch = epoch;
  r.Seq = seq;
  r.Payload = payload;
  r.CS = std::move(cs);
  Bytes b;
  r.Pack(b);
  return b;
}

TEST(Handshake, CompletesWithOpenSSLAndExportsTheSameSRTPKeys) {
  testsupport::TempDir dir;
  std::string keylog = dir.Path() + "/keys.log";
  auto args = kSRTPClient;
  args.insert(args.end(),
              {"-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60", "-keylogfile", keylog});
  // Hexadecimal pairs in lower case: the comparison ignores case.
  std::string lower = identity().fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Harness h(args, lower);

  // The server flight: five records, message_seq and record sequence 0..4, epoch 0.
  Bytes scratch(60);
  auto hello = h.hello();
  ASSERT_TRUE(serve(h.conn, hello)) << h.client->Stderr();
  EXPECT_EQ(h.conn.State(), kFlightSent);
  ASSERT_EQ(h.bridge.sent.size(), 5u);
  const uint8_t kFlightTypes[] = {kServerHello, kCertificate, kServerKeyExchange, kCertificateRequest,
                                  kServerHelloDone};
  for (size_t i = 0; i < 5; i++) {
    auto r = parseRecord(h.bridge.sent[i]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Len(), h.bridge.sent[i].size()) << "one record per datagram";
    EXPECT_EQ(r->Epoch, 0);
    EXPECT_EQ(r->Seq, i);
    auto m = parseHandshake(r->Payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, kFlightTypes[i]);
    EXPECT_EQ(m->MessageSeq, i);
  }
  auto serverHello = parseHandshake(parseRecord(h.bridge.sent[0])->Payload)->Payload;
  // The ServerHello body starts with its 2-byte version, so its 32-byte random sits at offsets 2
  // to 34.
  Bytes serverRandom(serverHello.begin() + 2, serverHello.begin() + 34);
  auto certificate = parseHandshake(parseRecord(h.bridge.sent[1])->Payload)->Payload;
  EXPECT_EQ(Bytes(certificate.begin(), certificate.end()), DefaultCertificate().CertificateList());

  // A repeated ClientHello means our flight was lost: the same messages again, under new
  // record sequence numbers.
  ASSERT_TRUE(serve(h.conn, hello));
  // The same ClientHello served again makes five more datagrams, ten in all.
  ASSERT_EQ(h.bridge.sent.size(), 10u);
  for (size_t i = 0; i < 5; i++) {
    auto first = parseRecord(h.bridge.sent[i]), again = parseRecord(h.bridge.sent[5 + i]);
    EXPECT_EQ(again->Seq, 5 + i);
    EXPECT_EQ(Bytes(again->Payload.begin(), again->Payload.end()),
              Bytes(first->Payload.begin(), first->Payload.end()));
  }
  EXPECT_EQ(h.conn.State(), kFlightSent);

  auto flight = h.flight();
  const auto& cert = find(flight, kTypeHandshake, kCertificate);
  const auto& cke = find(flight, kTypeHandshake, kClientKeyExchange);
  const auto& verify = find(flight, kTypeHandshake, kCertificateVerify);
  const auto& ccs = find(flight, kTypeChangeCipherSpec);
  const Held& finished = flight.back();

  // Before Finished, extraction of SRTP keys is refused.
  EXPECT_EQ(h.conn.ExtractSRTPMaster(scratch).error(), ErrHandshakeNotCompleted);
  ASSERT_TRUE(serve(h.conn, cert.bytes));
  EXPECT_EQ(h.conn.State(), kGotCertificate);
  ASSERT_TRUE(serve(h.conn, cke.bytes));
  EXPECT_EQ(h.conn.State(), kKeysDerived);

  // CertificateVerify: a damaged signature, or another algorithm than the key's, fails.
  struct Tamper {
    const char* name;
    std::function<void(Bytes&)> apply;
  } badVerify[] = {
      {"flipped signature bit", [](Bytes& b) { b[b.size() - 5] ^= 0x01; }},
      {"RSA named for an ECDSA key", [](Bytes& b) { b[13 + 12 + 1] = 0x01; }},
  };
  // Each tampered copy fails and leaves the state at kKeysDerived, so the genuine
  // CertificateVerify served afterwards is still taken.
  for (const auto& t : badVerify) {
    Bytes b = verify.bytes;
    t.apply(b);
    EXPECT_EQ(serve(h.conn, b).error(), ErrCertificateVerify) << t.name;
    EXPECT_EQ(h.conn.State(), kKeysDerived) << t.name;
  }
  ASSERT_TRUE(serve(h.conn, verify.bytes));
  EXPECT_EQ(h.conn.State(), kWaitFinished);
  EXPECT_EQ(h.conn.ExtractSRTPMaster(scratch).error(), ErrHandshakeNotCompleted) << "state 4";
  ASSERT_TRUE(serve(h.conn, ccs.bytes));

  // Epoch 0 records pass the installed read keys untouched.
  Bytes plain = cert.bytes;
  // After the read keys are installed, an epoch 0 record comes back from Decrypt byte for byte.
  auto rec = h.conn.Decrypt(*parseRecord(plain));
  ASSERT_TRUE(rec);
  EXPECT_EQ(Bytes(rec->Raw.begin(), rec->Raw.end()), cert.bytes);

  // Finished: damaged records, and well-protected ones with the wrong verify data, fail and
  // send nothing; the genuine one still completes the handshake afterwards.
  auto master = masterSecretFromKeyLog(keylog);
  // Skips the record and handshake headers and the 2-byte client version to reach the client's
  // 32-byte random.
  Bytes clientRandom(hello.begin() + 13 + 12 + 2, hello.begin() + 13 + 12 + 34);
  // The client's own keys, rebuilt from its logged master secret, let the test seal Finished
  // records with the right protection but the wrong verify data.
  auto kb = keysFromMasterSecret(master, serverRandom, clientRandom, 20, 16, 16);
  auto clientWrite = std::make_shared<cipherSpec>(kb.ClientKey, kb.ClientMAC, false);
  struct FinishedCase {
    const char* name;
    Bytes record;
    core::Error want;
  } badFinished[] = {
      {"flipped ciphertext bit",
       [&] {
         Bytes b = finished.bytes;
         b[13 + 20] ^= 0x04;
         return b;
       }(),
       ErrRecordMAC},
      {"fragment of 40 bytes",
       [&] {
         Bytes b(finished.bytes.begin(), finished.bytes.begin() + 13 + 40);
         // Sets the record length field (bytes 11 and 12 of the header) to 40, which is not a
         // whole number of cipher blocks.
         b[11] = 0, b[12] = 40;
         return b;
       }(),
       ErrRecordBlockSize},
      {"wrong verify data",
       sealed(kTypeHandshake, 1, 0, frameHandshake(kFinished, 4, Bytes(12, 0x42)), clientWrite),
       ErrClientFinished},
      {"11 bytes of verify data",
       sealed(kTypeHandshake, 1, 0, frameHandshake(kFinished, 4, Bytes(11, 0x42)), clientWrite),
       ErrClientFinished},
  };
  // Each bad Finished is refused without changing state, without sending (still the 10 datagrams
  // of the two first flights) and without handing out keys.
  for (const auto& c : badFinished) {
    auto st = serve(h.conn, c.record);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    EXPECT_EQ(h.conn.State(), kWaitFinished) << c.name;
    EXPECT_EQ(h.bridge.sent.size(), 10u) << c.name;
  }
  EXPECT_EQ(h.exporters, 0);

  ASSERT_TRUE(serve(h.conn, finished.bytes));
  EXPECT_EQ(h.conn.State(), kComplete);
  EXPECT_EQ(h.exporters, 1);

  // The final flight: ChangeCipherSpec at epoch 0 behind the two flights, Finished at epoch 1
  // sequence 0 with message_seq 5, protected with the server's write keys.
  ASSERT_EQ(h.bridge.sent.size(), 12u);
  auto changeCipher = parseRecord(h.bridge.sent[10]);
  EXPECT_EQ(changeCipher->Type, kTypeChangeCipherSpec);
  EXPECT_EQ(changeCipher->Epoch, 0);
  EXPECT_EQ(changeCipher->Seq, 10u);
  Bytes serverFinished = h.bridge.sent[11];
  auto fin = parseRecord(serverFinished);
  EXPECT_EQ(fin->Epoch, 1);
  EXPECT_EQ(fin->Seq, 0u);
  cipherSpec serverRead(kb.ServerKey, kb.ServerMAC, true);
  // Opens the server's Finished with the server's write keys; the returned length counts the
  // plaintext that follows the 13-byte header.
  auto n = serverRead.decrypt(serverFinished);
  ASSERT_TRUE(n);
  auto m = parseHandshake(std::span<const uint8_t>(serverFinished).subspan(13, *n));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, kFinished);
  // The server's five first-flight messages used message_seq 0 to 4, so its Finished is 5.
  EXPECT_EQ(m->MessageSeq, 5);

  // The client accepts it and prints the keying material it exported.
  std::string material;
  while (auto line = h.client->ReadLine(10s)) {
    auto at = line->find("Keying material: ");
    if (at != std::string::npos) {
      // 17 is the length of "Keying material: "; the rest of the line is the client's hex output.
      material = line->substr(at + 17);
      break;
    }
  }
  ASSERT_FALSE(material.empty()) << h.client->Stderr();
  Bytes ours(60);
  ASSERT_TRUE(h.conn.ExtractSRTPMaster(ours));
  EXPECT_EQ(ours, unhex(material));
  Bytes viaExporter(60);
  // The exporter handed out through GotKeyExporter, called with the DTLS-SRTP label, must give the
  // same 60 bytes as ExtractSRTPMaster.
  h.exporter(extractorDTLSSRTPLabel, viaExporter);
  EXPECT_EQ(viaExporter, ours);
  EXPECT_EQ(h.client->Wait(10s), 0) << h.client->Stderr();
}

TEST(Handshake, TakesEachRecordOnlyInItsState) {
  testsupport::TempDir dir;
  std::string keylog = dir.Path() + "/keys.log";
  auto args = kSRTPClient;
  args.insert(args.end(), {"-keylogfile", keylog});
  Harness h(args);
  auto hello = h.hello();
  ASSERT_TRUE(serve(h.conn, hello));
  auto flight = h.flight();
  const auto& cert = find(flight, kTypeHandshake, kCertificate);
  const auto& ccs = find(flight, kTypeChangeCipherSpec);
  const Held& finished = flight.back();

  // The client's Finished in clear, with its genuine verify data.
  auto master = masterSecretFromKeyLog(keylog);
  auto serverHello = parseHandshake(parseRecord(h.bridge.sent[0])->Payload)->Payload;
  Bytes serverRandom(serverHello.begin() + 2, serverHello.begin() + 34);
  Bytes clientRandom(hello.begin() + 13 + 12 + 2, hello.begin() + 13 + 12 + 34);
  auto kb = keysFromMasterSecret(master, serverRandom, clientRandom, 20, 16, 16);
  cipherSpec clientRead(kb.ClientKey, kb.ClientMAC, true);
  Bytes opened = finished.bytes;
  auto n = clientRead.decrypt(opened);
  ASSERT_TRUE(n);
  // Decrypts the client's genuine Finished and repacks its plaintext at epoch 0, sequence 99,
  // without protection, so only the epoch tells it apart from the real one.
  Bytes plainFinished =
      sealed(kTypeHandshake, 0, 99, Bytes(opened.begin() + 13, opened.begin() + 13 + long(*n)), nullptr);

  // A Certificate record with bytes behind the message it declares.
  Bytes trailing = cert.bytes;
  // The three extra bytes go after the message, and the record length is rewritten to cover them
  // while the handshake header still declares the old message length.
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE});
  core::PutU16(std::span<uint8_t>(trailing).subspan(11), uint16_t(trailing.size() - 13));

  struct Step {
    const char* name;
    const Bytes& record;
    std::optional<core::Error> want;  // nothing: accepted
    int state;                        // afterwards
  } steps[] = {
      {"ChangeCipherSpec before any key", ccs.bytes, ErrUnexpectedChangeCipherSpec, kFlightSent},
      {"epoch 1 before any key", finished.bytes, ErrEpochWithoutKeys, kFlightSent},
      {"message shorter than its record", trailing, ErrIncorrectMessageLength(3, 12), kFlightSent},
      {"Certificate", cert.bytes, std::nullopt, kGotCertificate},
      {"ClientKeyExchange", find(flight, kTypeHandshake, kClientKeyExchange).bytes, std::nullopt,
       kKeysDerived},
      {"ChangeCipherSpec before CertificateVerify", ccs.bytes, ErrUnexpectedChangeCipherSpec, kKeysDerived},
      {"CertificateVerify", find(flight, kTypeHandshake, kCertificateVerify).bytes, std::nullopt,
       kWaitFinished},
      {"Finished in clear before ChangeCipherSpec", plainFinished, ErrWrongEpoch, kWaitFinished},
      {"ChangeCipherSpec", ccs.bytes, std::nullopt, kWaitFinished},
      {"Finished in clear after ChangeCipherSpec", plainFinished, ErrWrongEpoch, kWaitFinished},
      {"Certificate again, in clear", cert.bytes, std::nullopt, kWaitFinished},
      {"Finished", finished.bytes, std::nullopt, kComplete},
  };
  // The steps run in order against one connection, each checking the error or acceptance and the
  // state afterwards.
  for (const auto& s : steps) {
    auto st = serve(h.conn, s.record);
    if (s.want)
      EXPECT_EQ(st ? "accepted" : st.error().Text(), s.want->Text()) << s.name;
    else
      EXPECT_TRUE(st) << s.name << ": " << (st ? "" : st.error().Text());
    EXPECT_EQ(h.conn.State(), s.state) << s.name;
    if (s.state != kComplete) {
      // Until Finished completes the handshake, nothing beyond the first five datagrams goes out.
      EXPECT_EQ(h.bridge.sent.size(), 5u) << s.name;
    }
  }
  // 7 = the five first-flight datagrams plus ChangeCipherSpec and Finished.
  ASSERT_EQ(h.bridge.sent.size(), 7u);
  EXPECT_EQ(h.exporters, 1);

  // The client repeats its flight when our Finished is lost: only its Finished brings ours
  // again, once, and the keys are not handed out a second time.
  for (const auto& r : flight) ASSERT_TRUE(serve(h.conn, r.bytes));
  ASSERT_EQ(h.bridge.sent.size(), 9u);
  auto ccsAgain = parseRecord(h.bridge.sent[7]), finAgain = parseRecord(h.bridge.sent[8]);
  EXPECT_EQ(ccsAgain->Type, kTypeChangeCipherSpec);
  // The repeated ChangeCipherSpec takes epoch 0 sequence 6 after the first one's 5, and the
  // repeated Finished takes epoch 1 sequence 1.
  EXPECT_EQ(ccsAgain->Seq, 6u);
  EXPECT_EQ(finAgain->Epoch, 1);
  EXPECT_EQ(finAgain->Seq, 1u);
  EXPECT_EQ(h.exporters, 1);
}

TEST(Handshake, OneDatagramBringsAtMostOneFlight) {
  // A client's repeats packed into one datagram must not multiply what the server sends.
  Harness h(kSRTPClient);
  Bytes hello = h.hello();
  auto r = parseRecord(hello);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Len(), hello.size()) << "the ClientHello fills one record";
  Bytes message(r->Payload.begin(), r->Payload.end());
  // Two copies of the ClientHello message packed into the payload of a single record.
  Bytes twiceInOneRecord;
  Record both;
  both.Type = kTypeHandshake;
  Bytes payload = message;
  payload.insert(payload.end(), message.begin(), message.end());
  both.Payload = payload;
  both.Pack(twiceInOneRecord);
  auto times = [](const Bytes& b, int n) {
    Bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), b.begin(), b.end());
    return out;
  };

  struct Case {
    const char* name;
    Bytes first;  // the ClientHello arrives first in this datagram
    Bytes again;  // and is repeated in this one
  } cases[] = {
      {"the message twice in one record", twiceInOneRecord, twiceInOneRecord},
      {"the record twice in one datagram", times(hello, 2), times(hello, 3)},
  };
  for (const auto& c : cases) {
    Conn conn;
    Counter sink;
    conn.SetConn(&sink);
    Bytes d = c.first;
    // Each case gets a fresh connection, so the counts start from zero.
    ASSERT_TRUE(conn.ServePacket(d)) << c.name;
    // The duplicate in the same datagram brings no second flight.
    EXPECT_EQ(sink.sent.size(), 5u) << c.name << ": one flight";
    d = c.again;
    ASSERT_TRUE(conn.ServePacket(d)) << c.name;
    // A later datagram holding the ClientHello two or three times brings exactly one repeat, five
    // more datagrams.
    EXPECT_EQ(sink.sent.size(), 10u) << c.name << ": one repeat";
    EXPECT_EQ(conn.State(), kFlightSent) << c.name;
  }
}

TEST(Handshake, RepeatsTheFirstFlightOnItsOwnTimerUntilTheClientAnswers) {
  // The default periods: times are handed in, so they are checked without waiting for them.
  Harness h(kSRTPClient);
  Conn& conn = h.conn;
  auto& sink = h.bridge;
  // No timer runs before the first flight is sent.
  EXPECT_FALSE(conn.NextTimeout()) << "nothing sent, nothing to repeat";
  auto start = Conn::Clock::now();
  Bytes hello = h.hello();
  ASSERT_TRUE(serve(conn, hello));
  ASSERT_EQ(sink.sent.size(), 5u);
  EXPECT_EQ(conn.SRTPProfile(), kSRTP_AES128_CM_HMAC_SHA1_80);
  ASSERT_TRUE(conn.NextTimeout());
  auto due = *conn.NextTimeout();
  // The first repeat is due no sooner than a second after the flight went out.
  EXPECT_GE(due - start, 1s);

  struct Step {
    const char* name;
    std::chrono::milliseconds after;  // since the last due time
    size_t sent;                      // datagrams sent in all
    std::chrono::milliseconds next;   // the period until the next repeat
  } steps[] = {
      {"not yet due", -1ms, 5, 0ms},
      {"first repeat", 0ms, 10, 2s},
      {"second repeat, doubled", 0ms, 15, 4s},
      {"third repeat", 0ms, 20, 8s},
  };
  for (const auto& s : steps) {
    // The current time is passed in, so each period can be checked exactly without waiting.
    ASSERT_TRUE(conn.HandleTimeout(due + s.after)) << s.name;
    EXPECT_EQ(sink.sent.size(), s.sent) << s.name;
    if (s.next > 0ms) {
      ASSERT_TRUE(conn.NextTimeout()) << s.name;
      EXPECT_EQ(*conn.NextTimeout() - due, s.next) << s.name;
      due = *conn.NextTimeout();
    }
  }
  // A repeat is the same messages under new record sequence numbers.
  for (size_t i = 0; i < 5; i++) {
    auto first = parseRecord(sink.sent[i]), again = parseRecord(sink.sent[5 + i]);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(again->Seq, first->Seq + 5);
    EXPECT_TRUE(std::ranges::equal(again->Payload, first->Payload));
  }

  // The client's next flight stops the timer: from then on only its repeats bring ours.
  auto flight = h.flight();
  ASSERT_TRUE(serve(conn, find(flight, kTypeHandshake, kCertificate).bytes));
  // Serving the client's Certificate, the start of its next flight, clears the timer; even an hour
  // later HandleTimeout sends nothing, so the count stays at 20.
  EXPECT_FALSE(conn.NextTimeout());
  ASSERT_TRUE(conn.HandleTimeout(due + 1h));
  EXPECT_EQ(sink.sent.size(), 20u);

  // The period stops doubling at its ceiling.
  Conn capped(DefaultCertificate(), ConnSettings{.InitialRetransmit = 1s, .MaxRetransmit = 1500ms});
  Counter counter;
  capped.SetConn(&counter);
  ASSERT_TRUE(serve(capped, hello));
  for (int i = 0; i < 2; i++) {
    auto at = *capped.NextTimeout();
    ASSERT_TRUE(capped.HandleTimeout(at));
    EXPECT_EQ(*capped.NextTimeout() - at, 1500ms);
  }
  // 15 = the first flight of five plus two timed repeats of five.
  EXPECT_EQ(counter.sent.size(), 15u);
}

TEST(Handshake, RefusesACertificateOtherThanTheAnnouncedOne) {
  // Announces the server's own certificate fingerprint, which the client's certificate cannot
  // match.
  Harness h(kSRTPClient, DefaultCertificate().Fingerprint());
  Bytes scratch(60);
  ASSERT_TRUE(serve(h.conn, h.hello()));
  auto flight = h.flight();
  auto st = serve(h.conn, find(flight, kTypeHandshake, kCertificate).bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrFingerprintMismatch);
  EXPECT_EQ(h.conn.State(), kFlightSent);
  // Nothing behind it moves the handshake: no key is derived, nothing is sent or exported.
  for (const auto& r : flight) (void)serve(h.conn, r.bytes);
  EXPECT_EQ(h.conn.State(), kFlightSent);
  EXPECT_EQ(h.bridge.sent.size(), 5u);
  EXPECT_EQ(h.exporters, 0);
  EXPECT_EQ(h.conn.ExtractSRTPMaster(scratch).error(), ErrHandshakeNotCompleted);

  // With an empty announced fingerprint, the client's Certificate is refused in the same way.
  Harness empty(kSRTPClient, "");
  ASSERT_TRUE(serve(empty.conn, empty.hello()));
  EXPECT_EQ(serve(empty.conn, find(empty.flight(), kTypeHandshake, kCertificate).bytes).error(),
            ErrFingerprintMismatch)
      << "no announced fingerprint accepts no certificate";
}

TEST(Handshake, IgnoresClientHellosWithoutAnAgreement) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no use_srtp", {"-cipher", "ECDHE-ECDSA-AES128-SHA"}},
      {"only the 32-bit tag profile",
       {"-use_srtp", "SRTP_AES128_CM_SHA1_32", "-cipher", "ECDHE-ECDSA-AES128-SHA"}},
      {"only ECDHE_RSA suites", {"-use_srtp", "SRTP_AES128_CM_SHA1_80", "-cipher", "ECDHE-RSA-AES128-SHA"}},
  };
  for (const auto& c : cases) {
    Harness h(c.args);
    auto hello = h.hello();
    ASSERT_TRUE(parseRecord(hello));
    // A ClientHello without an agreement is not an error: it is ignored, the state stays
    // kWaitClientHello and nothing is sent.
    EXPECT_TRUE(serve(h.conn, hello)) << c.name;
    EXPECT_EQ(h.conn.State(), kWaitClientHello) << c.name;
    EXPECT_TRUE(h.bridge.sent.empty()) << c.name;
  }
}

}  // namespace
}  // namespace rtclib::dtls
