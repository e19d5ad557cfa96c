#pragma once

#include <cstdint>
#include <optional>

#include "rtclib/cc/estimator.h"
#include "rtclib/rtp/report_block.h"
#include "rtclib/rtp/text.h"
#include "rtclib/rtp/twcc.h"

// The estimator's signals from the RTCP messages that carry them.
namespace rtclib::cc {

// The middle 32 bits of an NTP time stamp, as receivers echo them in LastSR.
uint32_t CompactNTP(rtp::WallTime t);

// A report block about one of our sources, received at `now` (wall clock, the one our sender
// reports are stamped with): the round-trip time when it echoes one of our reports.
LossReport FromReportBlock(const rtp::ReportBlock& b, rtp::WallTime now, Clock::time_point at);

// Transport-wide feedback with arrival times from its reference time and deltas.
TransportFeedback FromTWCC(const rtp::TWCC& t, Clock::time_point at);

}  // namespace rtclib::cc
