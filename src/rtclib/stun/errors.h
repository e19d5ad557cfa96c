#pragma once

#include "core/error.h"

namespace rtclib::stun {

// Fixed error values; callers and tests compare them.
extern const core::Error ErrUnexpectedEnd;         // "stun: unexpected end"
extern const core::Error ErrUnexpectedPayloadEnd;  // "stun: unexpected payload end"
extern const core::Error ErrBadAttribute;          // "stun: bad attribute"
extern const core::Error ErrBadPadding;            // "stun: bad padding"
extern const core::Error ErrBadMessageIntegrity;   // "bad message integrity"
extern const core::Error ErrNoCreds;               // "no credentials"
extern const core::Error ErrNoMagicCookie;         // "stun: no magic cookie"
extern const core::Error ErrTrailingBytes;         // "stun: bytes after the message"

}  // namespace rtclib::stun
