#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtclib::rtc {

// A media format as an SDP media description lists it: rtpmap, rtcp-fb and fmtp lines of one
// payload type. The SDP layer fills it; the media model keeps one track per format name.
struct Format {
  uint8_t Payload = 0;  // payload type, 7 bits
  std::string Name;     // encoding name
  int ClockRate = 0;
  int Channels = 0;
  std::vector<std::string> Feedback;  // one per "rtcp-fb" line
  std::vector<std::string> Params;    // one per "fmtp" line, the raw parameter text

  bool operator==(const Format&) const = default;
};

// 0 audio, 1 video.
enum class TrackKind : uint8_t { Audio = 0, Video = 1 };

// "audio", "video", else the number.
std::string String(TrackKind k);

// Audio for "opus" in any case, video for every other name.
TrackKind Kind(const Format& f);

// The built-in formats, and the list a stream offers by default (H264, then opus).
const Format& H264();
const Format& Opus();
std::span<const Format> SupportedFormats();
// The feedback kinds we understand, in preference order.
std::span<const std::string> SupportedFeedbacks();

// Every entry of list that names a supported feedback (ignoring case), as spelled in list,
// ordered by the supported order; unsupported entries are dropped, duplicates kept.
std::vector<std::string> SelectFeedbacks(std::span<const std::string> list);

// The first available format (in available order) whose name some requested format bears,
// ignoring case: the requested payload type, name, clock rate and channels, its feedback
// filtered, and the available format's own parameters. None when no name matches.
std::optional<Format> SelectFormat(std::span<const Format> requested, std::span<const Format> available);

}  // namespace rtclib::rtc
