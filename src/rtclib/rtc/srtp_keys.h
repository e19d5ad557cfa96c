#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "rtclib/dtls/keying.h"
#include "rtclib/rtp/srtp.h"

namespace rtclib::rtc {

// The SRTP keys of a finished DTLS-SRTP handshake (RFC 5764 section 4.2), exported with the
// extractor's label under the protection profile the handshake agreed on. Every peer that keys
// SRTP by DTLS takes them from here, so the two sides of one wire cannot differ.
inline core::Result<rtp::CipherPair> ExportSRTPKeys(uint16_t profile, const dtls::KeyExporter& exporter) {
  return rtp::NewCipherExport(profile, [&](std::span<uint8_t> out) -> core::Status {
    exporter(dtls::extractorDTLSSRTPLabel, out);
    return {};
  });
}

}  // namespace rtclib::rtc
