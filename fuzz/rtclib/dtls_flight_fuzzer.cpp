// A whole DTLS handshake against the server, driven state by state by a client made here from
// the library's own keying functions and OpenSSL's P-256: the input picks one client message
// after the ClientHello (Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec,
// Finished) and replaces it, flips its bytes, or cuts it into fragments. Checked: the state
// never goes back; every datagram the server sends is a record; the keys are handed out only
// on completion, once; a completed handshake ends with a server Finished that the client's
// own keys open and verify; fragments of the genuine messages complete the handshake.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "core/bytes.h"
#include "rtclib/dtls/conn.h"

namespace dtls = rtclib::dtls;
using Bytes = std::vector<uint8_t>;

namespace {

class Sink : public rtclib::opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("unused"); }
  std::string RemoteAddr() const override { return ""; }
  core::Status Send(const rtclib::opt::PackFuncs& p) override {
    for (const auto& pack : p) {
      Bytes b;
      pack(b);
      sent.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("unused"); }
  std::vector<Bytes> sent;
};

const dtls::Certificate& clientCert() {
  static const dtls::Certificate c = *dtls::NewCert("client");
  return c;
}

Bytes record(uint8_t type, uint16_t epoch, uint64_t seq, const Bytes& payload,
             std::shared_ptr<dtls::cipherSpec> cs = nullptr) {
  dtls::Record r;
  r.Type = type;
  r.Epoch = epoch;
  r.Seq = seq;
  r.Payload = payload;
  r.CS = std::move(cs);
  Bytes b;
  r.Pack(b);
  return b;
}

Bytes clientHello(std::span<const uint8_t> random) {
  Bytes b{0xFE, 0xFD};
  b.insert(b.end(), random.begin(), random.end());
  b.insert(b.end(), {0, 0});  // session id, cookie
  b.insert(b.end(), {0, 2, 0xC0, 0x09, 1, 0});
  Bytes ext{0, 14, 0, 5, 0, 2, 0, 1, 0, 0, 10, 0, 4, 0, 2, 0, 0x17};
  core::AppendU16(b, uint16_t(ext.size()));
  b.insert(b.end(), ext.begin(), ext.end());
  return b;
}

// The shared secret of our ephemeral key and the server's point, and our point.
bool keyExchange(std::span<const uint8_t> serverPoint, Bytes& secret, Bytes& ourPoint) {
  EVP_PKEY* ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* pub = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(ours, &pub);
  ourPoint.assign(pub, pub + n);
  OPENSSL_free(pub);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(serverPoint.data()),
                                        serverPoint.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  bool ok =
      EVP_PKEY_fromdata_init(fctx) == 1 && EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(ours, nullptr);
  size_t len = 32;
  secret.resize(32);
  ok = ok && EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_derive_set_peer(d, peer) == 1 &&
       EVP_PKEY_derive(d, secret.data(), &len) == 1;
  EVP_PKEY_CTX_free(d);
  EVP_PKEY_free(peer);
  EVP_PKEY_CTX_free(fctx);
  EVP_PKEY_free(ours);
  return ok;
}

Bytes signDigest(std::span<const uint8_t> digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(clientCert().PrivateKey(), nullptr);
  size_t n = 0;
  Bytes sig;
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) == 1) {
    sig.resize(n);
    if (EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) == 1) sig.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

enum Step { kCertificate, kKeyExchange, kVerify, kChangeCipher, kFinished, kSteps };
enum Mode { kReplace, kFlip, kFragment, kModes };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Step target = Step(data[0] % kSteps);
  Mode mode = Mode(data[1] % kModes);
  std::span<const uint8_t> in(data + 2, size - 2);

  Sink sink;
  dtls::Conn conn;
  conn.SetConn(&sink);
  conn.RemoteFingerprint = clientCert().Fingerprint();
  int exported = 0;
  conn.GotKeyExporter = [&](dtls::KeyExporter) { exported++; };

  Bytes random(32, 0x11);
  dtls::finishedHash fh;
  auto hello = dtls::frameHandshake(dtls::kClientHello, 0, clientHello(random));
  fh.Write(hello);
  Bytes r = record(dtls::kTypeHandshake, 0, 0, hello);
  FUZZ_CHECK(conn.ServePacket(r).has_value());
  FUZZ_CHECK(conn.State() == dtls::kFlightSent && sink.sent.size() == 5);
  Bytes serverRandom, serverPoint;
  for (auto& d : sink.sent) {
    auto rec = dtls::parseRecord(d);
    auto m = dtls::parseHandshake(rec->Payload);
    FUZZ_CHECK(m.has_value());
    fh.Write(m->Raw);
    if (m->Type == dtls::kServerHello) serverRandom.assign(m->Payload.begin() + 2, m->Payload.begin() + 34);
    if (m->Type == dtls::kServerKeyExchange)
      serverPoint.assign(m->Payload.begin() + 4, m->Payload.begin() + 69);
  }

  Bytes secret, ourPoint;
  FUZZ_CHECK(keyExchange(serverPoint, secret, ourPoint));
  Bytes master = dtls::masterFromPreMasterSecret(secret, random, serverRandom);
  auto kb = dtls::keysFromMasterSecret(master, serverRandom, random, 20, 16, 16);
  auto clientWrite = std::make_shared<dtls::cipherSpec>(kb.ClientKey, kb.ClientMAC, false);

  uint64_t recordSeq[2] = {1, 0};
  bool genuine = true;  // every message so far as the client means it
  int lastState = conn.State();
  auto send = [&](uint8_t type, uint16_t epoch, const Bytes& payload) {
    Bytes b = record(type, epoch, recordSeq[epoch]++, payload, epoch ? clientWrite : nullptr);
    (void)conn.ServePacket(b);
    FUZZ_CHECK(conn.State() >= lastState);
    lastState = conn.State();
  };
  // One client message: as made, or as the input changes it when it is the target.
  auto deliver = [&](Step step, uint8_t recordType, uint16_t epoch, const Bytes& payload) {
    if (step != target) return send(recordType, epoch, payload);
    switch (mode) {
      case kReplace: {
        Bytes p(in.begin(), in.end());
        if (p.size() > 16000) p.resize(16000);  // one record
        genuine = genuine && p == payload;
        return send(recordType, epoch, p);
      }
      case kFlip: {
        Bytes p = payload;
        for (size_t i = 0; i < in.size(); i++) p[i % p.size()] ^= in[i];
        genuine = genuine && p == payload;
        return send(recordType, epoch, p);
      }
      default: {
        if (recordType != dtls::kTypeHandshake) return send(recordType, epoch, payload);
        // The message cut where the input says, each fragment a record of its own; a byte
        // with the high bit set also sends its fragment twice.
        auto m = dtls::parseHandshake(payload);
        auto body = m->Payload;
        size_t at = 0, i = 0;
        while (at < body.size()) {
          uint8_t b = i < in.size() ? in[i++] : 0x7F;
          size_t n = std::min<size_t>((b & 0x7F) + 1, body.size() - at);
          Bytes frag{m->Type};
          core::AppendU24(frag, uint32_t(body.size()));
          core::AppendU16(frag, m->MessageSeq);
          core::AppendU24(frag, uint32_t(at));
          core::AppendU24(frag, uint32_t(n));
          frag.insert(frag.end(), body.begin() + long(at), body.begin() + long(at + n));
          send(recordType, epoch, frag);
          if (b & 0x80) send(recordType, epoch, frag);
          at += n;
        }
      }
    }
  };

  auto cert = dtls::frameHandshake(dtls::kCertificate, 1, clientCert().CertificateList());
  fh.Write(cert);
  deliver(kCertificate, dtls::kTypeHandshake, 0, cert);
  Bytes ckeBody{uint8_t(ourPoint.size())};
  ckeBody.insert(ckeBody.end(), ourPoint.begin(), ourPoint.end());
  auto cke = dtls::frameHandshake(dtls::kClientKeyExchange, 2, ckeBody);
  fh.Write(cke);
  deliver(kKeyExchange, dtls::kTypeHandshake, 0, cke);
  auto digest = fh.Sum();
  Bytes sig = signDigest(digest);
  Bytes cvBody;
  core::AppendU16(cvBody, dtls::kECDSAP256SHA256);
  core::AppendU16(cvBody, uint16_t(sig.size()));
  cvBody.insert(cvBody.end(), sig.begin(), sig.end());
  auto cv = dtls::frameHandshake(dtls::kCertificateVerify, 3, cvBody);
  fh.Write(cv);
  deliver(kVerify, dtls::kTypeHandshake, 0, cv);
  deliver(kChangeCipher, dtls::kTypeChangeCipherSpec, 0, Bytes{1});
  auto verify = fh.clientSum(master);
  auto fin = dtls::frameHandshake(dtls::kFinished, 4, Bytes(verify.begin(), verify.end()));
  fh.Write(fin);
  deliver(kFinished, dtls::kTypeHandshake, 1, fin);

  for (auto& d : sink.sent) FUZZ_CHECK(dtls::parseRecord(d).has_value());
  FUZZ_CHECK(exported == (conn.State() == dtls::kComplete ? 1 : 0));
  if (genuine) FUZZ_CHECK(conn.State() == dtls::kComplete);
  if (conn.State() == dtls::kComplete) {
    // The server's Finished opens with our keys and carries the verify data of our transcript.
    Bytes last = sink.sent.back();
    dtls::cipherSpec serverWrite(kb.ServerKey, kb.ServerMAC, true);
    auto n = serverWrite.decrypt(last);
    FUZZ_CHECK(n.has_value());
    auto m = dtls::parseHandshake(std::span<const uint8_t>(last).subspan(dtls::kRecordHeaderLen, *n));
    FUZZ_CHECK(m.has_value() && m->Type == dtls::kFinished);
    auto want = fh.serverSum(master);
    FUZZ_CHECK(Bytes(m->Payload.begin(), m->Payload.end()) == Bytes(want.begin(), want.end()));
  }
  return 0;
}
