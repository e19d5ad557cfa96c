/*
 * Defines the shared error values that the STUN parser and agent return.
 */
#include "rtclib/stun/errors.h"

namespace rtclib::stun {

const core::Error ErrUnexpectedEnd("stun: unexpected end");
const core::Error ErrUnexpectedPayloadEnd("stun: unexpected payload end");
const core::Error ErrBadAttribute("stun: bad attribute");
const core::Error ErrBadPadding("stun: bad padding");
// These two carry no "stun:" prefix; the agent returns them, and callers compare the values, not
// the text.
const core::Error ErrBadMessageIntegrity("bad message integrity");
const core::Error ErrNoCreds("no credentials");
const core::Error ErrNoMagicCookie("stun: no magic cookie");
const core::Error ErrTrailingBytes("stun: bytes after the message");

}  // namespace rtclib::stun
