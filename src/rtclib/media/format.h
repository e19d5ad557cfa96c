#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtclib/media/sdp.h"

namespace rtclib::media {

// The formats this library sends and receives.
const Format& H264();
const Format& Opus();
// H264 then opus.
std::span<const Format> SupportedFormats();
// "nack", "nack pli", "ccm fir", "goog-remb", in this order.
std::span<const std::string> SupportedFreedbacks();

enum class TrackKind : uint8_t { Audio = 0, Video = 1 };
// "audio", "video", else the number.
std::string String(TrackKind k);
// Audio for opus (any case), video for everything else.
TrackKind Kind(const Format& f);

// The first available format (in its order) whose name equals a requested one ignoring case:
// the requested format's payload type, name, clock rate and channels with its supported
// feedback, and the available format's own parameters.
std::optional<Format> SelectFormat(std::span<const Format> requested, std::span<const Format> available);

// The entries of list that we support, in our order, each as spelled in list; duplicates stay.
std::vector<std::string> SelectFeedbacks(std::span<const std::string> list);

// The fmtp parameters "k=v;k2;..." of every parameter string; later keys win.
std::map<std::string, std::string> ParseParams(const Format& f);

// How well a remote format suits a local one: 0 for another codec, else 1, plus 1 per local
// parameter the remote repeats, plus 10 for an H.264 Baseline and 20 for a Main profile-level-id.
int Compatibility(const Format& remote, const Format& local);

// The remote formats compatible with format, best first (equal weights keep the remote order),
// each with its own parameters and its supported feedback.
std::vector<Format> SelectCompatibleFormats(std::span<const Format> remote, const Format& format);

}  // namespace rtclib::media
