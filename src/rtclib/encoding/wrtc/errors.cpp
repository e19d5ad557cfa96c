/*
 * Defines the error values that the recording reader and writer return: no packet, oversized body,
 * size limit, truncated or foreign data, bad info block or version, missing description, short
 * write.
 */
#include "rtclib/encoding/wrtc/wrtc.h"

namespace rtclib::encoding::wrtc {

const core::Error ErrNoPacket("wrtc: no RTP or RTCP is defined");
const core::Error ErrBodyTooLong("wrtc: block body longer than 65535 bytes");
const core::Error ErrSizeLimit("wrtc: recording size limit reached");
const core::Error ErrTruncated("wrtc: truncated block");
const core::Error ErrNotRecording("wrtc: not a recording");
const core::Error ErrBadInfo("wrtc: bad info block");
const core::Error ErrBadVersion("wrtc: unsupported version");
const core::Error ErrNoDescription("wrtc: missing session description");
const core::Error ErrShortWrite("wrtc: short write");

}  // namespace rtclib::encoding::wrtc
