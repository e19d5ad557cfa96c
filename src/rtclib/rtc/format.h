#pragma once

// The media model works with the formats of the SDP layer: one track per format name.
#include "rtclib/media/format.h"

namespace rtclib::rtc {

using media::Format;
using media::H264;
using media::Kind;
using media::Opus;
using media::SelectFeedbacks;
using media::SelectFormat;
using media::String;
using media::SupportedFormats;
using media::TrackKind;

}  // namespace rtclib::rtc
