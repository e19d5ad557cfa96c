#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace net {

// Codes of the Transport errors that StartTls gives, so that callers can tell a failed
// handshake from a certificate that does not belong to the host.
inline constexpr int kTlsHandshakeFailed = 1;
inline constexpr int kTlsVerifyFailed = 2;

// Runs a TLS client handshake over `tcp` (within its deadline): SNI and host-name check for
// `host` (an IP literal is checked against the certificate's IP addresses and sent without
// SNI), chain verified against the default trust store, which honours SSL_CERT_FILE and
// SSL_CERT_DIR. On failure `tcp` is closed.
core::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<TcpConn> tcp, const std::string& host);

}  // namespace net
