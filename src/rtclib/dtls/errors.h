#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace rtclib::dtls {

// Fixed error values; callers and tests compare them.
extern const core::Error ErrIncorrectRecordLength;  // "dtls: incorrect record length"
extern const core::Error ErrInvalidRecord;          // "dtls: invalid record"
extern const core::Error ErrIncorrectClientHello;   // "incorrect clientHello message"
extern const core::Error ErrNotSigner;  // "dtls: certificate private key does not implement crypto.Signer"
extern const core::Error
    ErrClientKeyExchangeLength;  // "processClientKeyExchange incorrect clientKeyExchangeMsg 1"
extern const core::Error
    ErrClientKeyExchangePoint;                // "processClientKeyExchange incorrect clientKeyExchangeMsg 2"
extern const core::Error ErrClientFinished;   // "dtls: client Finished message is incorrect"
extern const core::Error ErrRecordBlockSize;  // the fragment is not whole blocks of IV, MAC and padding
extern const core::Error ErrRecordMAC;        // "localMAC != remoteMAC || paddingGood != 255"
extern const core::Error ErrHandshakeNotCompleted;       // "dtls: handshake doesn't completed"
extern const core::Error ErrNoCertificate;               // "dtls: client sent no certificate"
extern const core::Error ErrFingerprintMismatch;         // the client certificate is not the announced one
extern const core::Error ErrIncorrectCertificate;        // "dtls: incorrect certificate message"
extern const core::Error ErrIncorrectCertificateVerify;  // "dtls: incorrect certificateVerify message"
extern const core::Error ErrCertificateVerify;           // the client's signature does not verify
extern const core::Error ErrNoConn;                      // "dtls: no packet connection"
extern const core::Error ErrIncorrectFragment;           // "dtls: incorrect handshake fragment"
extern const core::Error ErrEpochWithoutKeys;            // "dtls: record of an epoch without keys"
extern const core::Error ErrUnexpectedChangeCipherSpec;  // "dtls: unexpected ChangeCipherSpec"
extern const core::Error ErrUnexpectedMessage;           // "dtls: unexpected handshake message"
extern const core::Error ErrWrongEpoch;                  // "dtls: handshake message in the wrong epoch"
extern const core::Error ErrProtocolVersion;             // "dtls: client does not offer DTLS 1.2"
extern const core::Error ErrNoSharedCurve;               // "dtls: client offers no P-256 curve"

// "dtls: incorrect message length %d (expected %d)"
core::Error ErrIncorrectMessageLength(size_t present, size_t declared);
// "dtls: failed to sign ECDHE parameters: <cause>"
core::Error ErrSignECDHE(std::string_view cause);

}  // namespace rtclib::dtls
