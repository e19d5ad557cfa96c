#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/dtls/certificate.h"
#include "rtclib/dtls/handshake.h"
#include "rtclib/dtls/keying.h"
#include "rtclib/dtls/record.h"
#include "rtclib/opt/pack.h"
#include "rtclib/opt/packet_conn.h"

namespace rtclib::dtls {

// Handshake progress.
enum State : int {
  kWaitClientHello = 0,
  kFlightSent = 1,
  kGotCertificate = 2,
  kKeysDerived = 3,
  kWaitFinished = 4,
  kComplete = 5,
};

// Retransmission periods of the server's first flight; tests shrink them.
struct ConnSettings {
  // The first repeat of an unanswered flight, doubled after every repeat (RFC 6347 4.2.4.1).
  std::chrono::milliseconds InitialRetransmit = std::chrono::seconds(1);
  std::chrono::milliseconds MaxRetransmit = std::chrono::seconds(60);
};

// A minimal DTLS 1.2 server (RFC 6347) for DTLS-SRTP keying (RFC 5764): ECDHE on P-256 with
// TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, SRTP_AES128_CM_HMAC_SHA1_80 and a client certificate that must match
// the fingerprint of the remote description. Fragmented client messages are reassembled; the server repeats
// its last flight when the client repeats the flight it answers, and repeats its first flight on a timer of
// its own while the client's next flight has not begun (RFC 6347 section 4.2.4): a client that lost part of
// our flight may wait for us rather than repeat. The final flight is repeated only on the client's repeat, as
// the RFC asks of the last flight. No cookie exchange, no application data.
//
// ServePacket and HandleTimeout run on one task, or under one lock of the owner's;
// ExtractSRTPMaster may be called from any task once GotKeyExporter has fired.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(const Certificate& cert = DefaultCertificate(), ConnSettings settings = {})
      : cert_(cert), settings_(settings) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Where the server's datagrams go; set once a path to the peer is known.
  void SetConn(opt::PacketConn* conn) { conn_ = conn; }

  // The "fingerprint" attribute of the remote description.
  std::string RemoteFingerprint;
  // Called once, when the handshake completes.
  std::function<void(KeyExporter)> GotKeyExporter;

  // Splits a datagram into records, decrypts each in place and serves it; the first error
  // ends the datagram. One datagram brings at most one flight of ours, however many copies of
  // the client's flight it holds.
  core::Status ServePacket(std::span<uint8_t> datagram);
  // Undoes the current read protection; records of epoch 0, and all records before keys are
  // installed, come back unchanged.
  core::Result<Record> Decrypt(Record r);
  // Serves one record on its own: it too brings at most one flight.
  core::Status Serve(const Record& r);

  // SRTP keying material (RFC 5764 section 4.2) once the handshake is complete.
  core::Status ExtractSRTPMaster(std::span<uint8_t> out) const;
  // The SRTP protection profile agreed in the handshake (0 before the ClientHello).
  uint16_t SRTPProfile() const { return srtpProfile_.load(); }

  // When HandleTimeout is next due; nothing while no flight waits for an answer.
  std::optional<Clock::time_point> NextTimeout() const { return retransmitAt_; }
  // Repeats the unanswered flight when its time has come, and doubles the period.
  core::Status HandleTimeout(Clock::time_point now);

  int State() const { return state_.load(); }

 private:
  std::vector<uint8_t> prepareHandshakeMsg(uint8_t type, std::span<const uint8_t> body);
  void writeRecord(uint8_t type, std::vector<uint8_t> payload, uint16_t epoch);
  core::Status flush();
  // Queues a record of a flight and keeps it for repeating.
  void writeFlightRecord(uint8_t type, std::vector<uint8_t> payload, uint16_t epoch);
  core::Status resendFlight();
  core::Status sendAlert(uint8_t description, const core::Error& err);
  void exportKeys();

  core::Status serveRecord(const Record& r);
  core::Status serveFragment(const handshakeMessage& f, uint16_t epoch);
  core::Status drainPending();
  core::Status serveMessage(const handshakeMessage& m, uint16_t epoch);
  core::Status serveClientHello(const handshakeMessage& m);
  core::Status serveCertificate(const handshakeMessage& m);
  core::Status serveClientKeyExchange(const handshakeMessage& m);
  core::Status serveCertificateVerify(const handshakeMessage& m);
  core::Status serveFinished(const handshakeMessage& m);
  core::Result<std::vector<uint8_t>> generateServerKeyExchange(const Certificate& cert);
  core::Result<std::vector<uint8_t>> processClientKeyExchange(const handshakeMessage& m);
  void establishKeys();

  const Certificate& cert_;
  const ConnSettings settings_;
  opt::PacketConn* conn_ = nullptr;
  std::atomic<uint16_t> srtpProfile_{0};
  // The retransmission timer of the first flight: armed when it is sent, stopped by the first
  // fragment of the client's next flight.
  std::optional<Clock::time_point> retransmitAt_;
  std::chrono::milliseconds retransmitPeriod_{0};
  // Next record sequence number of each epoch we write: the final flight is repeated with a
  // ChangeCipherSpec of epoch 0 after epoch 1 has begun.
  uint64_t recordLayer_[2] = {0, 0};
  std::mutex handshakeMu_;
  uint16_t handshakeSeq_ = 0;  // guarded by handshakeMu_
  std::atomic<int> state_{kWaitClientHello};

  struct Queued {
    Record record;
    std::vector<uint8_t> payload;
  };
  std::vector<Queued> sendBuffer_;

  // The client's messages: the next message_seq we take, and those ahead of it, or arriving
  // in fragments, until they are whole and their turn comes.
  struct inbound {
    uint16_t epoch = 0;
    std::vector<uint8_t> framed;  // as if sent whole: the transcript's form
    std::vector<bool> have;
    size_t missing = 0;
  };
  uint16_t nextReceiveSeq_ = 0;
  std::map<uint16_t, inbound> pending_;

  // Our last flight, and the message_seq of the client message that ends the flight it answers.
  struct outbound {
    uint8_t type;
    uint16_t epoch;
    std::vector<uint8_t> payload;
  };
  std::vector<outbound> lastFlight_;
  std::optional<uint16_t> flightTrigger_;
  // Whether the datagram (or record) being served has already brought a flight: a client's
  // repeats packed into one datagram must not multiply what we send.
  bool flightAnswered_ = false;
  bool exported_ = false;

  std::vector<uint8_t> serverRandom_, clientRandom_, masterSecret_;
  std::unique_ptr<finishedHash> finishedHash_;
  std::vector<uint8_t> clientCertificate_;  // DER
  EVP_PKEY* curvePrivateKey_ = nullptr;
  std::shared_ptr<cipherSpec> in_, out_, nextIn_, nextOut_;
};

}  // namespace rtclib::dtls
