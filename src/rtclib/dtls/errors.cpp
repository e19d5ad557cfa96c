/*
 * Defines the fixed error values declared in errors.h, each built once during static
 * initialization, and two functions that build a fresh error whose text carries the numbers or
 * cause of the failure. Code elsewhere in the library returns these values, and callers compare
 * them to tell failures apart.
 */
#include "rtclib/dtls/errors.h"

#include <fmt/format.h>

namespace rtclib::dtls {

const core::Error ErrIncorrectRecordLength("dtls: incorrect record length");
const core::Error ErrInvalidRecord("dtls: invalid record");
const core::Error ErrIncorrectClientHello("incorrect clientHello message");
const core::Error ErrNotSigner("dtls: certificate private key does not implement crypto.Signer");
const core::Error ErrClientKeyExchangeLength("processClientKeyExchange incorrect clientKeyExchangeMsg 1");
const core::Error ErrClientKeyExchangePoint("processClientKeyExchange incorrect clientKeyExchangeMsg 2");
const core::Error ErrClientFinished("dtls: client Finished message is incorrect");
const core::Error ErrRecordBlockSize(
    "len(payload)%blockSize != 0 || len(payload) < roundUp(explicitIVLen+macSize+1, blockSize)");
const core::Error ErrRecordMAC("localMAC != remoteMAC || paddingGood != 255");
const core::Error ErrHandshakeNotCompleted("dtls: handshake doesn't completed");
const core::Error ErrNoCertificate("dtls: client sent no certificate");
const core::Error ErrFingerprintMismatch(
    "dtls: client certificate does not match the fingerprint of the remote description");
const core::Error ErrIncorrectCertificate("dtls: incorrect certificate message");
const core::Error ErrIncorrectCertificateVerify("dtls: incorrect certificateVerify message");
const core::Error ErrCertificateVerify(
    "dtls: client CertificateVerify signature does not verify with its certificate");
const core::Error ErrNoConn("dtls: no packet connection");
const core::Error ErrIncorrectFragment("dtls: incorrect handshake fragment");
const core::Error ErrEpochWithoutKeys("dtls: record of an epoch without keys");
const core::Error ErrUnexpectedChangeCipherSpec("dtls: unexpected ChangeCipherSpec");
const core::Error ErrUnexpectedMessage("dtls: unexpected handshake message");
const core::Error ErrWrongEpoch("dtls: handshake message in the wrong epoch");
const core::Error ErrProtocolVersion("dtls: client does not offer DTLS 1.2");
const core::Error ErrNoSharedCurve("dtls: client offers no P-256 curve");

// Builds a new Error on each call, so its text follows the arguments: (10, 12) gives "dtls:
// incorrect message length 10 (expected 12)".
core::Error ErrIncorrectMessageLength(size_t present, size_t declared) {
  return core::Error(fmt::format("dtls: incorrect message length {} (expected {})", present, declared));
}

// fmt::format copies the cause into a new std::string, so the string_view needs to live only for
// the length of this call.
core::Error ErrSignECDHE(std::string_view cause) {
  return core::Error(fmt::format("dtls: failed to sign ECDHE parameters: {}", cause));
}

}  // namespace rtclib::dtls
