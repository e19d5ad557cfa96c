/*
 * Runs the server side of a DTLS 1.2 handshake whose purpose is to key SRTP. ServePacket splits a
 * datagram into records, and Decrypt opens epoch-1 records once the client's keys are installed.
 * serveRecord, serveFragment, drainPending and serveMessage then reassemble handshake messages in
 * message_seq order and dispatch each by the state_ it arrives in: ClientHello, then the client's
 * Certificate, ClientKeyExchange, CertificateVerify and Finished, each accepted message joining
 * the transcript hash. Outgoing records queue through writeRecord and leave only at flush, one
 * datagram each. lastFlight_ keeps our latest flight for timeouts and client repeats, and keys are
 * exported only after our Finished has been flushed.
 */
#include "rtclib/dtls/conn.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/bytes.h"
#include "rtclib/dtls/errors.h"

namespace rtclib::dtls {

namespace {

// DTLS record sequence numbers are 48 bits wide; the mask keeps each epoch's counter inside that
// field.
constexpr uint64_t kSeqMask = (uint64_t(1) << 48) - 1;

// How far ahead of the next message_seq a client message is kept; the client repeats the rest.
constexpr uint16_t kMaxPendingMessages = 8;

// Alerts (RFC 5246 section 7.2).
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertProtocolVersion = 70;

// The one suite's key block sizes.
constexpr size_t kMACLen = 20;
// Per-direction sizes for the key block, used by establishKeys; the 20-byte MAC fits HMAC-SHA1.
constexpr size_t kKeyLen = 16;
constexpr size_t kIVLen = 16;

// ServerKeyExchange ECParameters: named_curve secp256r1 and an uncompressed point.
constexpr uint8_t kCurveTypeNamed = 3;
// An uncompressed P-256 point is 65 bytes: a one-byte marker and two 32-byte coordinates.
constexpr size_t kP256PointLen = 65;
constexpr uint8_t kPointUncompressed = 4;
constexpr size_t kP256SecretLen = 32;

// Used where the random source or key generation fails; the process ends instead of returning an
// error.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Unlike opensslError, this clears the whole error queue before formatting the oldest entry, and
// gives "unknown error" when the queue was empty.
std::string opensslCause() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// Strips surrounding whitespace from the announced fingerprint before it is compared.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ASCII case-insensitive equality, so a lowercase announced fingerprint matches the uppercase one
// FingerprintAttr produces.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// An uncompressed P-256 point as a public key, checked to lie on the curve.
PKey p256Point(std::span<const uint8_t> point) {
  // Anything other than 65 bytes starting with the uncompressed marker is refused before OpenSSL
  // sees it.
  if (point.size() != kP256PointLen || point[0] != kPointUncompressed) return nullptr;
  // The group name sits in a writable array because the OSSL_PARAM constructor takes a char
  // pointer; a size of 0 has OpenSSL take the length from the terminator.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           const_cast<uint8_t*>(point.data()), point.size()),
                         OSSL_PARAM_construct_end()};
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // The error queue is cleared so that a later opensslCause does not report this stale failure.
    ERR_clear_error();
    return nullptr;
  }
  PKey k(key);
  // The public-key check rejects a point that is not on the curve, so the derivation in
  // processClientKeyExchange only ever sees valid points.
  PKeyCtx check(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return k;
}

}  // namespace

// The ephemeral key may already be null here, which EVP_PKEY_free accepts; the master secret is
// wiped before its memory is released.
Conn::~Conn() {
  EVP_PKEY_free(curvePrivateKey_);
  OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
}

// flightAnswered_ is reset once per datagram, so a repeated client flight triggers at most one
// resend per datagram. The first record that fails to decrypt or serve stops the rest.
core::Status Conn::ServePacket(std::span<uint8_t> datagram) {
  auto records = ParseRecords(datagram);
  if (!records) return core::Fail(records.error());
  flightAnswered_ = false;
  for (auto& r : *records) {
    auto d = Decrypt(std::move(r));
    if (!d) return core::Fail(d.error());
    if (auto st = serveRecord(*d); !st) return st;
  }
  return {};
}

// Epoch-0 records, and all records before in_ exists, pass through unchanged. Otherwise decrypt
// yields the plaintext length, and Raw and Payload are cut to the header plus that plaintext.
core::Result<Record> Conn::Decrypt(Record r) {
  if (!in_ || r.Epoch == 0) return r;
  auto n = in_->decrypt(r.Raw);
  if (!n) return core::Fail(n.error());
  r.Raw = r.Raw.first(kRecordHeaderLen + *n);
  r.Payload = r.Raw.subspan(kRecordHeaderLen);
  return r;
}

// Serves one already-parsed record as though it were a datagram of its own, with its own resend
// allowance.
core::Status Conn::Serve(const Record& r) {
  flightAnswered_ = false;
  return serveRecord(r);
}

// Only ChangeCipherSpec installs in_, so until then epoch 1 counts as unreadable.
core::Status Conn::serveRecord(const Record& r) {
  uint16_t readEpoch = in_ ? 1 : 0;
  // Before ChangeCipherSpec a record of epoch 1 would be taken in clear.
  if (r.Epoch > readEpoch) return core::Fail(ErrEpochWithoutKeys);
  switch (r.Type) {
    case kTypeChangeCipherSpec:
      if (r.Epoch != 0 || r.Payload.size() != 1 || r.Payload[0] != 1)
        return core::Fail(ErrUnexpectedChangeCipherSpec);
      // Once installed, a repeated one is part of a repeated client flight.
      if (in_) return {};
      // Only between CertificateVerify and the client's Finished.
      if (state_.load() != kWaitFinished) return core::Fail(ErrUnexpectedChangeCipherSpec);
      // Installs the client keys that establishKeys prepared. From here epoch-1 records are
      // decrypted, and serveFragment refuses new handshake messages in epoch 0.
      in_ = nextIn_;
      return {};
    case kTypeHandshake: {
      // A record may carry several fragments; they are served in order, and the first failure ends
      // the record.
      auto fragments = parseHandshakeFragments(r.Payload);
      if (!fragments) return core::Fail(fragments.error());
      for (const auto& f : *fragments)
        if (auto st = serveFragment(f, r.Epoch); !st) return st;
      return {};
    }
    default:
      // Alerts and application data mean nothing to a keying-only server.
      return {};
  }
}

core::Status Conn::serveFragment(const handshakeMessage& f, uint16_t epoch) {
  int s = state_.load();
  if (f.MessageSeq < nextReceiveSeq_) {
    // A message already taken: the client repeats a flight. Only the repeat of the flight our
    // last one answers means that ours was lost, and only its last message's first fragment
    // asks for it again, so that one repeated flight is answered once; and never twice in one
    // datagram.
    if (flightTrigger_ && f.MessageSeq == *flightTrigger_ && f.FragmentOffset == 0 &&
        (s == kFlightSent || s == kComplete) && !flightAnswered_)
      return resendFlight();
    return {};
  }
  // After ChangeCipherSpec every new message is protected.
  if (epoch < (in_ ? 1 : 0)) return core::Fail(ErrWrongEpoch);
  // Only messages fewer than 8 ahead of the next expected one are kept. With nextReceiveSeq_ = 3,
  // seq 10 gives 7 and is kept, while seq 11 gives 8 and is dropped.
  if (uint16_t(f.MessageSeq - nextReceiveSeq_) >= kMaxPendingMessages) return {};
  // The client's next flight has begun: it has our flight, or will ask again by repeating.
  retransmitAt_.reset();
  // A whole, next-expected message with no partial copy is served directly. drainPending then
  // serves any buffered successors that this makes next.
  if (f.Whole() && f.MessageSeq == nextReceiveSeq_ && !pending_.contains(f.MessageSeq)) {
    if (auto st = serveMessage(f, epoch); !st) return st;
    return drainPending();
  }

  // Other fragments collect in pending_ by message_seq. The framed buffer gets a handshake header
  // with the full length and a zeroed body, and `have` marks each body byte received.
  auto [it, fresh] = pending_.try_emplace(f.MessageSeq);
  inbound& in = it->second;
  if (fresh) {
    in.epoch = epoch;
    in.framed = frameHandshake(f.Type, f.MessageSeq, std::vector<uint8_t>(f.Length));
    in.have.assign(f.Length, false);
    in.missing = f.Length;
  } else if (in.framed[0] != f.Type || in.have.size() != f.Length || in.epoch != epoch) {
    pending_.erase(it);
    return core::Fail(ErrIncorrectFragment);
  }
  // Bytes already held are kept rather than overwritten and are counted once, so missing reaches
  // zero exactly when every byte has arrived.
  for (size_t i = 0; i < f.Payload.size(); i++) {
    size_t at = f.FragmentOffset + i;
    if (in.have[at]) continue;
    in.have[at] = true;
    in.framed[kHandshakeHeaderLen + at] = f.Payload[i];
    in.missing--;
  }
  return drainPending();
}

// Serves buffered messages while the next expected one is complete, reparsing its framed bytes. It
// stops at the first that is absent or still partial.
core::Status Conn::drainPending() {
  for (auto it = pending_.find(nextReceiveSeq_); it != pending_.end() && it->second.missing == 0;
       it = pending_.find(nextReceiveSeq_)) {
    inbound in = std::move(it->second);
    pending_.erase(it);
    auto m = parseHandshake(in.framed);
    if (!m) return core::Fail(m.error());
    uint16_t before = nextReceiveSeq_;
    if (auto st = serveMessage(*m, in.epoch); !st) return st;
    if (nextReceiveSeq_ == before) break;  // ignored: wait for another copy
  }
  return {};
}

core::Status Conn::serveMessage(const handshakeMessage& m, uint16_t epoch) {
  // The client's Finished is the one message protected by the new keys.
  if ((epoch != 0) != (m.Type == kFinished)) return core::Fail(ErrWrongEpoch);
  int s = state_.load();
  core::Status st;
  // Each message type is taken in exactly one state; anything else fails the record.
  if (m.Type == kClientHello && s == kWaitClientHello)
    st = serveClientHello(m);
  else if (m.Type == kCertificate && s == kFlightSent)
    st = serveCertificate(m);
  else if (m.Type == kClientKeyExchange && s == kGotCertificate)
    st = serveClientKeyExchange(m);
  else if (m.Type == kCertificateVerify && s == kKeysDerived)
    st = serveCertificateVerify(m);
  else if (m.Type == kFinished && s == kWaitFinished)
    st = serveFinished(m);
  else
    return core::Fail(ErrUnexpectedMessage);
  // A message that moved the handshake is taken even when sending our answer failed: the
  // client's repeat then fetches it again.
  if (state_.load() != s) nextReceiveSeq_ = uint16_t(m.MessageSeq + 1);
  return st;
}

core::Status Conn::serveClientHello(const handshakeMessage& m) {
  auto hello = m.ParseClientHello();
  if (!hello) return core::Fail(ErrIncorrectClientHello);
  // DTLS versions count down: 0xFEFF is 1.0, 0xFEFD is 1.2.
  if (hello->Vers > kVersion12) return sendAlert(kAlertProtocolVersion, ErrProtocolVersion);
  // Clients we cannot agree with get no answer.
  const uint16_t profile = kSRTP_AES128_CM_HMAC_SHA1_80;
  // The server supports one cipher suite and one SRTP profile. If either is missing, the hello
  // gets no reply and leaves the state unchanged, so a later ClientHello can still be served.
  if (!containsCipherSuite(hello->CipherSuites, kTLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA) ||
      !containsProtectionProfile(hello->ProtectionProfiles, profile))
    return {};
  // A hello without supported_groups is accepted; one that lists groups without secp256r1 gets a
  // fatal alert.
  if (hello->SupportedGroups && std::find(hello->SupportedGroups->begin(), hello->SupportedGroups->end(),
                                          kCurveSECP256R1) == hello->SupportedGroups->end())
    return sendAlert(kAlertHandshakeFailure, ErrNoSharedCurve);

  // Each accepted ClientHello starts a new transcript: first the hello's raw bytes, then each
  // framed server message in flight order.
  finishedHash_ = std::make_unique<finishedHash>();
  clientRandom_.assign(hello->Random.begin(), hello->Random.end());
  // A fresh server random for every handshake (RFC 5246 section 7.4.1.2).
  serverHelloMsg sh;
  if (RAND_bytes(sh.Random.data(), int(sh.Random.size())) != 1) fatal("random source failed");
  sh.SecureRenegotiation = hello->SecureRenegotiation;
  sh.SetSRTPProfile(profile);
  srtpProfile_.store(profile);
  serverRandom_.assign(sh.Random.begin(), sh.Random.end());
  finishedHash_->Write(m.Raw);

  // The ServerKeyExchange signature covers both randoms, so clientRandom_ and serverRandom_ must
  // be set before this call.
  auto skx = generateServerKeyExchange(cert_);
  if (!skx) return core::Fail(skx.error());
  std::pair<uint8_t, std::vector<uint8_t>> flight[] = {
      {kServerHello, sh.marshal()},
      {kCertificate, cert_.CertificateList()},
      {kServerKeyExchange, std::move(*skx)},
      {kCertificateRequest, certificateRequestMsg{}.marshal()},
      {kServerHelloDone, {}},
  };
  // Replaces the stored flight. flightTrigger_ records the ClientHello's message_seq, so a repeat
  // of that hello resends this flight.
  lastFlight_.clear();
  flightTrigger_ = m.MessageSeq;
  for (auto& [type, body] : flight) {
    auto framed = prepareHandshakeMsg(type, body);
    finishedHash_->Write(framed);
    writeFlightRecord(kTypeHandshake, std::move(framed), 0);
  }
  state_.store(kFlightSent);
  flightAnswered_ = true;
  // Starts retransmission at the initial period; HandleTimeout doubles it on each expiry.
  retransmitPeriod_ = settings_.InitialRetransmit;
  retransmitAt_ = Clock::now() + retransmitPeriod_;
  // The state has already advanced, so the hello counts as taken even if flush fails.
  return flush();
}

core::Status Conn::HandleTimeout(Clock::time_point now) {
  // Resends only while waiting for the client's next flight; in any other state the timer is
  // simply dropped.
  if (!retransmitAt_ || now < *retransmitAt_) return {};
  if (state_.load() != kFlightSent) {
    retransmitAt_.reset();
    return {};
  }
  // The period doubles up to MaxRetransmit; for example, 1 s becomes 2 s, then 4 s, until it hits
  // the cap.
  retransmitPeriod_ = std::min(retransmitPeriod_ * 2, settings_.MaxRetransmit);
  retransmitAt_ = now + retransmitPeriod_;
  // Repeats go through writeRecord and therefore get new record sequence numbers.
  for (const auto& o : lastFlight_) writeRecord(o.type, o.payload, o.epoch);
  return flush();
}

core::Result<std::vector<uint8_t>> Conn::generateServerKeyExchange(const Certificate& cert) {
  // A fresh ephemeral key for every handshake replaces any previous one.
  EVP_PKEY_free(curvePrivateKey_);
  curvePrivateKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (curvePrivateKey_ == nullptr) fatal("p-256 key generation failed");
  unsigned char* pub = nullptr;
  size_t pubLen = EVP_PKEY_get1_encoded_public_key(curvePrivateKey_, &pub);
  if (pubLen != kP256PointLen) fatal("p-256 public key encoding");
  // The ECParameters are the curve type, the curve id, the point length and the point itself.
  std::vector<uint8_t> body;
  core::AppendU8(body, kCurveTypeNamed);
  core::AppendU16(body, kCurveSECP256R1);
  core::AppendU8(body, uint8_t(pubLen));
  core::AppendBytes(body, std::span<const uint8_t>(pub, pubLen));
  OPENSSL_free(pub);

  EVP_PKEY* key = cert.PrivateKey();
  if (key == nullptr) return core::Fail(ErrNotSigner);
  // The signature covers the client random, the server random and the parameters, in that order.
  std::vector<uint8_t> signed_;
  core::AppendBytes(signed_, clientRandom_);
  core::AppendBytes(signed_, serverRandom_);
  core::AppendBytes(signed_, body);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::vector<uint8_t> sig;
  // The first DigestSign only sizes the signature. The second writes it, and the vector is shrunk
  // to the length actually written, since ECDSA signatures vary in length.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &sigLen, signed_.data(), signed_.size()) == 1;
  if (ok) {
    sig.resize(sigLen);
    ok = EVP_DigestSign(md, sig.data(), &sigLen, signed_.data(), signed_.size()) == 1;
    sig.resize(sigLen);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return core::Fail(ErrSignECDHE(opensslCause()));
  // The signature algorithm, the signature length and the signature follow the parameters.
  core::AppendU16(body, kECDSAP256SHA256);
  core::AppendU16(body, uint16_t(sig.size()));
  core::AppendBytes(body, sig);
  return body;
}

core::Status Conn::serveCertificate(const handshakeMessage& m) {
  auto cm = parseCertificate(m.Payload);
  if (!cm) return core::Fail(cm.error());
  // Only the first certificate of the list is checked and kept.
  if (cm->Certificates.empty()) return core::Fail(ErrNoCertificate);
  // The peer is who the signalling said only when its certificate is the announced one.
  if (!equalFold(FingerprintAttr(cm->Certificates[0]), trim(RemoteFingerprint)))
    return core::Fail(ErrFingerprintMismatch);
  clientCertificate_ = std::move(cm->Certificates[0]);
  finishedHash_->Write(m.Raw);
  state_.store(kGotCertificate);
  return {};
}

core::Result<std::vector<uint8_t>> Conn::processClientKeyExchange(const handshakeMessage& m) {
  auto b = m.Payload;
  // The body must be one length byte followed by exactly that many point bytes, for example 66
  // bytes whose first byte is 65.
  if (b.empty() || b.size() != size_t(b[0]) + 1) return core::Fail(ErrClientKeyExchangeLength);
  PKey peer = p256Point(b.subspan(1));
  if (!peer) return core::Fail(ErrClientKeyExchangePoint);
  // ECDH between our ephemeral key and the client's point yields the 32-byte premaster secret.
  PKeyCtx ctx(EVP_PKEY_CTX_new(curvePrivateKey_, nullptr));
  size_t n = kP256SecretLen;
  std::vector<uint8_t> secret(kP256SecretLen);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != kP256SecretLen) {
    ERR_clear_error();
    return core::Fail(ErrClientKeyExchangePoint);
  }
  return secret;
}

core::Status Conn::serveClientKeyExchange(const handshakeMessage& m) {
  auto pre = processClientKeyExchange(m);
  if (!pre) return core::Fail(pre.error());
  // Only an accepted message joins the transcript, so that a valid one may still follow.
  finishedHash_->Write(m.Raw);
  // The master secret comes from the premaster and both randoms; the premaster is wiped right
  // after.
  masterSecret_ = masterFromPreMasterSecret(*pre, clientRandom_, serverRandom_);
  OPENSSL_cleanse(pre->data(), pre->size());
  // The ephemeral key has done its work; dropping it keeps the session forward secret.
  EVP_PKEY_free(curvePrivateKey_);
  curvePrivateKey_ = nullptr;
  establishKeys();
  state_.store(kKeysDerived);
  return {};
}

void Conn::establishKeys() {
  auto k = keysFromMasterSecret(masterSecret_, serverRandom_, clientRandom_, kMACLen, kKeyLen, kIVLen);
  // The key block's IVs go unused: every CBC record carries its own explicit IV.
  nextIn_ = std::make_shared<cipherSpec>(k.ClientKey, k.ClientMAC, true);
  nextOut_ = std::make_shared<cipherSpec>(k.ServerKey, k.ServerMAC, false);
}

core::Status Conn::serveCertificateVerify(const handshakeMessage& m) {
  auto cv = parseCertificateVerify(m.Payload);
  if (!cv) return core::Fail(cv.error());
  // The verifying key comes from the certificate stored by serveCertificate.
  const unsigned char* p = clientCertificate_.data();
  X509* x = d2i_X509(nullptr, &p, long(clientCertificate_.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return core::Fail(ErrCertificateVerify);
  }
  PKey key(X509_get_pubkey(x));
  X509_free(x);
  bool ok = false;
  if (key) {
    bool ec = EVP_PKEY_is_a(key.get(), "EC"), rsa = EVP_PKEY_is_a(key.get(), "RSA");
    // The named algorithm must match the key type, and only ECDSA-P256-SHA256 and RSA-PKCS1-SHA256
    // are accepted.
    bool matches = (cv->Algorithm == kECDSAP256SHA256 && ec) || (cv->Algorithm == kRSAPKCS1SHA256 && rsa);
    // The digest covers the transcript up to ClientKeyExchange, because this message joins it only
    // after the signature is verified.
    auto digest = finishedHash_->Sum();
    PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ok = matches && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
         EVP_PKEY_verify(ctx.get(), cv->Signature.data(), cv->Signature.size(), digest.data(),
                         digest.size()) == 1;
  }
  ERR_clear_error();
  if (!ok) return core::Fail(ErrCertificateVerify);
  finishedHash_->Write(m.Raw);
  state_.store(kWaitFinished);
  return {};
}

core::Status Conn::serveFinished(const handshakeMessage& m) {
  // The expected value comes from the transcript so far, and CRYPTO_memcmp compares it in constant
  // time.
  auto want = finishedHash_->clientSum(masterSecret_);
  if (m.Payload.size() != want.size() || CRYPTO_memcmp(m.Payload.data(), want.data(), want.size()) != 0)
    return core::Fail(ErrClientFinished);

  lastFlight_.clear();
  flightTrigger_ = m.MessageSeq;
  // The ChangeCipherSpec is queued before out_ switches, so it goes out in clear. The Finished
  // queued after it picks up the new keys, because writeRecord captures out_ when a record is
  // queued.
  writeFlightRecord(kTypeChangeCipherSpec, {1}, 0);
  out_ = nextOut_;
  // The client's Finished joins the transcript before ours is computed, and ours joins after, to
  // match what the client computes.
  finishedHash_->Write(m.Raw);
  auto verify = finishedHash_->serverSum(masterSecret_);
  auto framed = prepareHandshakeMsg(kFinished, verify);
  finishedHash_->Write(framed);
  writeFlightRecord(kTypeHandshake, std::move(framed), 1);
  state_.store(kComplete);
  flightAnswered_ = true;
  // Keys are exported only after a successful flush; if it fails, resendFlight exports them after
  // a later successful resend.
  if (auto st = flush(); !st) return st;
  exportKeys();
  return {};
}

// The keys are handed out once our Finished has gone out, so that the client, which needs it
// to finish, can have them too; a failed send is made good by the client's repeat.
void Conn::exportKeys() {
  // exported_ ensures the exporter callback fires at most once per connection.
  if (exported_ || state_.load() != kComplete) return;
  exported_ = true;
  if (GotKeyExporter) GotKeyExporter(keyExporter(masterSecret_, clientRandom_, serverRandom_));
}

core::Status Conn::resendFlight() {
  flightAnswered_ = true;
  for (const auto& o : lastFlight_) writeRecord(o.type, o.payload, o.epoch);
  if (auto st = flush(); !st) return st;
  exportKeys();
  return {};
}

core::Status Conn::sendAlert(uint8_t description, const core::Error& err) {
  // The alert always goes in epoch 0, and the given error is returned once it has been flushed.
  writeRecord(kTypeAlert, {kAlertFatal, description}, 0);
  if (auto st = flush(); !st) return st;
  return core::Fail(err);
}

// Each outgoing message takes the next message_seq, read and advanced under handshakeMu_.
std::vector<uint8_t> Conn::prepareHandshakeMsg(uint8_t type, std::span<const uint8_t> body) {
  uint16_t seq;
  {
    std::lock_guard lock(handshakeMu_);
    seq = handshakeSeq_++;
  }
  return frameHandshake(type, seq, body);
}

void Conn::writeFlightRecord(uint8_t type, std::vector<uint8_t> payload, uint16_t epoch) {
  // The record is both kept in lastFlight_ for repeats and queued for the next flush.
  lastFlight_.push_back({type, epoch, payload});
  writeRecord(type, std::move(payload), epoch);
}

// A repeated record is the same message under a new record sequence number (RFC 6347 4.2.4).
void Conn::writeRecord(uint8_t type, std::vector<uint8_t> payload, uint16_t epoch) {
  Queued q;
  q.record.Type = type;
  q.record.Epoch = epoch;
  // Each epoch has its own counter: the record takes the current value, then the counter advances.
  q.record.Seq = recordLayer_[epoch] & kSeqMask;
  q.record.CS = epoch == 0 ? nullptr : out_;
  q.payload = std::move(payload);
  recordLayer_[epoch]++;
  sendBuffer_.push_back(std::move(q));
}

core::Status Conn::flush() {
  // The buffer is emptied before sending, so a failure, including a missing conn_, does not leave
  // records for the next flush.
  auto queue = std::move(sendBuffer_);
  sendBuffer_.clear();
  if (conn_ == nullptr) return core::Fail(ErrNoConn);
  for (auto& q : queue) {
    q.record.Payload = q.payload;
    std::vector<uint8_t> bytes;
    q.record.Pack(bytes);
    // Each packed record is parsed back before it is sent, and a record that does not parse stops
    // the flush.
    if (auto back = parseRecord(bytes); !back) return core::Fail(back.error());
    // Each record goes in a datagram of its own.
    auto st = conn_->Send(
        {[bytes = std::move(bytes)](std::vector<uint8_t>& buf) { core::AppendBytes(buf, bytes); }});
    if (!st) return st;
  }
  return {};
}

core::Status Conn::ExtractSRTPMaster(std::span<uint8_t> out) const {
  // Available only after the handshake completes. The call fills all of `out` with PRF output from
  // the master secret under the DTLS-SRTP label, client random first.
  if (state_.load() != kComplete) return core::Fail(ErrHandshakeNotCompleted);
  prf12(out, masterSecret_, extractorDTLSSRTPLabel, clientRandom_, serverRandom_);
  return {};
}

}  // namespace rtclib::dtls
