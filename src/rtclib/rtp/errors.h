#pragma once

#include <cstdint>

#include "core/error.h"

namespace rtclib::rtp {

// Fixed error values; callers and tests compare them.
extern const core::Error ErrMessageTooShort;      // "message too short"
extern const core::Error ErrBadRTPPacket;         // "bad rtp packet"
extern const core::Error ErrReportBlockEnd;       // "rtcp: ReportBlock unexpected end"
extern const core::Error ErrPLIEnd;               // "rtcp: PLI unexpected end"
extern const core::Error ErrFIREnd;               // "rtcp: FIR unexpected end"
extern const core::Error ErrNACKEnd;              // "rtcp: NACK unexpected end"
extern const core::Error ErrNACKBlockEnd;         // "rtcp: NACK block unexpected end"
extern const core::Error ErrNotImplemented;       // "rtcp: not implemented"
extern const core::Error ErrEOF;                  // "EOF"
extern const core::Error ErrBadPacketDelta;       // "bad packet delta"
extern const core::Error ErrBadPacketStatus;      // "bad packet status"
extern const core::Error ErrTooManyStatuses;      // "rtcp: too many packet statuses"
extern const core::Error ErrBadMasterKeyLength;   // "bad master key length"
extern const core::Error ErrBadKeyLength;         // "bad key length"
extern const core::Error ErrBadSaltLength;        // "bad salt length"
extern const core::Error ErrBadAuthorizationTag;  // "bad authorization tag"
extern const core::Error ErrReplayed;             // "replayed packet"

// "unknown payload type: %d, format: %d", or without the format when it is 0.
core::Error ErrUnknownPayloadType(uint8_t type, uint8_t format);
// "srtp: unsupported protection profile %02x"
core::Error ErrUnsupportedProfile(uint16_t profile);

}  // namespace rtclib::rtp
