/*
 * Defines the package's fixed error values and two builders for errors that carry the offending
 * field. The fixed values are single shared objects, so callers can compare them directly.
 */
#include "rtclib/rtp/errors.h"

#include <fmt/format.h>

namespace rtclib::rtp {

const core::Error ErrMessageTooShort("message too short");
const core::Error ErrBadRTPPacket("bad rtp packet");
const core::Error ErrReportBlockEnd("rtcp: ReportBlock unexpected end");
const core::Error ErrPLIEnd("rtcp: PLI unexpected end");
const core::Error ErrFIREnd("rtcp: FIR unexpected end");
const core::Error ErrNACKEnd("rtcp: NACK unexpected end");
const core::Error ErrNACKBlockEnd("rtcp: NACK block unexpected end");
const core::Error ErrNotImplemented("rtcp: not implemented");
// The only value here given an ErrorKind, Eof, so callers can test its kind as well as its
// identity.
const core::Error ErrEOF("EOF", core::ErrorKind::Eof);
const core::Error ErrBadPacketDelta("bad packet delta");
const core::Error ErrBadPacketStatus("bad packet status");
const core::Error ErrTooManyStatuses("rtcp: too many packet statuses");
const core::Error ErrBadMasterKeyLength("bad master key length");
const core::Error ErrBadKeyLength("bad key length");
const core::Error ErrBadSaltLength("bad salt length");
const core::Error ErrBadAuthorizationTag("bad authorization tag");
const core::Error ErrReplayed("replayed packet");

// A zero format is left out of the message: (96, 0) gives "unknown payload type: 96", while (96,
// 2) gives "unknown payload type: 96, format: 2".
core::Error ErrUnknownPayloadType(uint8_t type, uint8_t format) {
  if (format != 0) return core::Error(fmt::format("unknown payload type: {}, format: {}", type, format));
  return core::Error(fmt::format("unknown payload type: {}", type));
}

// The profile is printed in lower-case hex with at least two digits: 0x0001 gives "01" and 0x0101
// gives "101".
core::Error ErrUnsupportedProfile(uint16_t profile) {
  return core::Error(fmt::format("srtp: unsupported protection profile {:02x}", profile));
}

}  // namespace rtclib::rtp
