/*
 * Wraps a connected, non-blocking TcpConn in an OpenSSL client session that reads and writes the
 * socket through a custom BIO, so every would-block comes back to this code as SSL_ERROR_WANT_READ
 * or SSL_ERROR_WANT_WRITE. StartTls builds a fresh context, loads the trust store, sets the host
 * or IP check, and drives SSL_connect, waiting on the TcpConn between tries. On success a TlsConn
 * takes ownership of the TcpConn, the context and the session. Each SSL call there runs under one
 * mutex, and every wait for the socket happens after it is released.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#include "net/socket.h"

#if defined(_WIN32)
#include <wincrypt.h>
#endif

namespace net {

namespace {

// Takes the oldest queued OpenSSL error and then clears the queue, so a later call does not report
// a stale entry; an empty queue is reported as a closed connection.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// StartTls stores the socket handle as the BIO's data pointer; this reads it back.
SocketHandle bioSocket(BIO* b) {
  return SocketHandle(reinterpret_cast<uintptr_t>(BIO_get_data(b)));
}

// A socket BIO that sends without SIGPIPE: a peer that went away must give a write error, not a
// signal that ends the process.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ptrdiff_t n = SendSome(bioSocket(b), data, size_t(len));
  // Setting the retry flag on would-block is what makes SSL_get_error report SSL_ERROR_WANT_WRITE
  // rather than a hard failure.
  if (n < 0 && WouldBlock(LastSocketError())) BIO_set_retry_write(b);
  return int(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ptrdiff_t n = RecvSome(bioSocket(b), data, size_t(len));
  // Same as for writes: would-block becomes SSL_ERROR_WANT_READ, and a plain failure stays an
  // error.
  if (n < 0 && WouldBlock(LastSocketError())) BIO_set_retry_read(b);
  return int(n);
}

// Writes go straight to the socket, so a flush has nothing to do and succeeds; every other control
// reports 0.
long bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  // Without the init flag, OpenSSL refuses reads and writes on the BIO.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once, with thread-safe static initialisation, and never freed; the new index keeps its
  // type number apart from OpenSSL's own BIO types.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vostrel socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

#if defined(_WIN32)
// The system's trusted roots: a Windows program has no OpenSSL certificate directory. As on
// Linux, SSL_CERT_FILE names a file of PEM roots that replaces them (tests use a CA of their own).
bool trustStore(SSL_CTX* ctx) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    return SSL_CTX_load_verify_locations(ctx, file, nullptr) == 1;
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (sys == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
    if (x == nullptr) continue;
    // The store holds its own reference to the certificate, so the parsed copy is freed either
    // way.
    if (X509_STORE_add_cert(store, x) == 1) added++;
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  ERR_clear_error();  // duplicates and unparsable entries are not failures
  // A store with no usable root counts as failure, and StartTls then refuses to connect.
  return added > 0;
}
#else
bool trustStore(SSL_CTX* ctx) {
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}
#endif

bool isIpLiteral(const std::string& host) {
  unsigned char addr[16];
  // Accepts dotted IPv4 or bracket-less IPv6 text; the 16 bytes fit either form.
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// OpenSSL's SSL object must not be entered by two tasks at once, while a reader and a writer
// each wait on the socket. So every SSL call runs under mu_ and the waits run outside it.
class TlsConn : public Stream {
 public:
  TlsConn(std::unique_ptr<TcpConn> tcp, SSL_CTX* ctx, SSL* ssl)
      : tcp_(std::move(tcp)), ctx_(ctx), ssl_(ssl) {}
  // The socket is closed before the session and context are freed; SSL_free also frees the BIO
  // that SSL_set_bio handed over.
  ~TlsConn() override {
    Close();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  core::Result<size_t> Read(std::span<uint8_t> b) override {
    if (b.empty()) return size_t(0);
    // SSL_read takes an int length, so a buffer larger than INT32_MAX is read in part.
    int len = b.size() > INT32_MAX ? INT32_MAX : int(b.size());
    for (;;) {
      int n, err;
      {
        std::lock_guard lock(mu_);
        // Clearing first means SSL_get_error sees only this call's errors.
        ERR_clear_error();
        n = SSL_read(ssl_, b.data(), len);
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) return size_t(n);
      if (err == SSL_ERROR_ZERO_RETURN) return core::Fail("EOF", core::ErrorKind::Eof);
      // The wait runs outside mu_, so a writer can proceed meanwhile; even a WANT_WRITE here waits
      // under the read deadline.
      if (auto w = waitFor(err, TcpConn::Op::Read); !w) return std::unexpected(w.error());
    }
  }

  core::Status Write(std::span<const uint8_t> b) override {
    while (!b.empty()) {
      int len = b.size() > INT32_MAX ? INT32_MAX : int(b.size());
      int n, err;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_write(ssl_, b.data(), len);
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      }
      if (n > 0) {
        // Partial writes advance the span, and the loop continues until every byte is accepted.
        b = b.subspan(size_t(n));
        continue;
      }
      if (auto w = waitFor(err, TcpConn::Op::Write); !w) return w;
    }
    return {};
  }

  void SetReadDeadline(Clock::time_point t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { tcp_->SetWriteDeadline(t); }
  void Shutdown() override { tcp_->Shutdown(); }
  core::Status Close() override { return tcp_->Close(); }
  const std::string& RemoteAddr() const override { return tcp_->RemoteAddr(); }
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }

 private:
  core::Status waitFor(int err, TcpConn::Op op) {
    switch (err) {
      case SSL_ERROR_WANT_READ:
        return tcp_->WaitReadable(op);
      case SSL_ERROR_WANT_WRITE:
        return tcp_->WaitWritable(op);
      case SSL_ERROR_SYSCALL:
        // A syscall error with an empty queue means the peer dropped the socket without a TLS
        // close, which is reported as Eof like a clean close.
        if (ERR_peek_error() == 0) return core::Fail("EOF", core::ErrorKind::Eof);
        [[fallthrough]];
      default:
        return core::Fail("tls: " + sslErrorText(), core::ErrorKind::Transport);
    }
  }

  std::unique_ptr<TcpConn> tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
};

}  // namespace

core::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<TcpConn> tcp, const std::string& host) {
  // Every failure path goes through here, so the socket is always closed on error.
  auto fail = [&](std::string text, int code) {
    tcp->Close();
    return core::Fail(std::move(text), core::ErrorKind::Transport, code);
  };
  // A fresh context per connection reads the trust store as it is now.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail("tls: " + sslErrorText(), kTlsHandshakeFailed);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With no callback, a chain that fails verification aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!trustStore(ctx)) {
    SSL_CTX_free(ctx);
    return fail("tls: " + sslErrorText(), kTlsHandshakeFailed);
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    return fail("tls: " + sslErrorText(), kTlsHandshakeFailed);
  }
  // Lets a retried write pass a different buffer address than the attempt that would block.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(socketMethod());
  bool ok = bio != nullptr;
  if (ok) {
    BIO_set_data(bio, reinterpret_cast<void*>(uintptr_t(tcp->Fd())));
    // One BIO serves both directions, and from here on the session owns it.
    SSL_set_bio(ssl, bio, bio);
  }
  if (ok && isIpLiteral(host)) {
    // An IP literal is matched against the certificate's IP addresses and gets no SNI.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (ok) {
    // A wildcard must fill a whole label: "*.a.b" may match, "w*.a.b" may not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return fail("tls: " + sslErrorText(), kTlsHandshakeFailed);
  }

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    core::Status w;
    if (err == SSL_ERROR_WANT_READ) {
      // The default ops make handshake reads wait under the read deadline and handshake writes
      // under the write deadline.
      w = tcp->WaitReadable();
    } else if (err == SSL_ERROR_WANT_WRITE) {
      w = tcp->WaitWritable();
    } else {
      std::string text;
      int code = kTlsHandshakeFailed;
      long v = SSL_get_verify_result(ssl);
      // The verify result is checked first, so a certificate problem wins over the generic error;
      // only a name or IP mismatch gets kTlsVerifyFailed.
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text = "tls: certificate is not valid for " + host;
        code = kTlsVerifyFailed;
      } else if (v != X509_V_OK) {
        text = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        text = "tls: connection closed during handshake";
      } else {
        text = "tls: " + sslErrorText();
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return fail(text, code);
    }
    if (!w) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return fail("tls: " + w.error().Text(), kTlsHandshakeFailed);
    }
  }
  // Ownership of the context and the session passes to TlsConn, which frees them.
  return std::unique_ptr<Stream>(new TlsConn(std::move(tcp), ctx, ssl));
}

}  // namespace net
