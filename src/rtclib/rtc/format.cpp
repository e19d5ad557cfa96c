/*
 * Describes the two supported codecs and chooses what to use from a remote description. Names are
 * matched ASCII case-insensitively. The chosen format keeps the requester's payload, clock and
 * channels with the local parameters, and feedback names are filtered against a fixed list.
 */
#include "rtclib/rtc/format.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace rtclib::rtc {

namespace {

// Sizes are compared first. Characters are cast to unsigned char before tolower, so bytes above
// 127 are handled without undefined behaviour; "OPUS" equals "opus".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::array<std::string, 4> kFeedbacks{"nack", "nack pli", "ccm fir", "goog-remb"};

}  // namespace

std::string String(TrackKind k) {
  switch (k) {
    case TrackKind::Audio:
      return "audio";
    case TrackKind::Video:
      return "video";
  }
  // A value outside the enum prints as its number, e.g. "7".
  return std::to_string(unsigned(k));
}

TrackKind Kind(const Format& f) {
  // Any name other than opus counts as video, so "VP8" would be TrackKind::Video.
  return equalFold(f.Name, "opus") ? TrackKind::Audio : TrackKind::Video;
}

const Format& H264() {
  static const Format f{120,
                        "H264",
                        90000,
                        0,
                        {kFeedbacks.begin(), kFeedbacks.end()},
                        {"level-asymmetry-allowed=1;packetization-mode=1"}};
  return f;
}

const Format& Opus() {
  static const Format f{100, "opus", 48000, 2, {}, {"minptime=20"}};
  return f;
}

std::span<const Format> SupportedFormats() {
  // Copies of both formats, built once on first call, H264 first.
  static const std::array<Format, 2> list{H264(), Opus()};
  return list;
}

std::span<const std::string> SupportedFeedbacks() {
  return kFeedbacks;
}

// The output follows kFeedbacks' order and keeps the requester's spelling. For example,
// {"goog-remb", "NACK", "transport-cc"} gives {"NACK", "goog-remb"}. A name listed twice is kept
// twice.
std::vector<std::string> SelectFeedbacks(std::span<const std::string> list) {
  std::vector<std::string> out;
  for (const auto& supported : kFeedbacks)
    for (const auto& f : list)
      if (equalFold(f, supported)) out.push_back(f);
  return out;
}

// The order of available decides. With requested {opus 111, H264 102} and available {H264, Opus},
// the result is H264 with payload 102 and the available H264's params. No common name gives
// nullopt.
std::optional<Format> SelectFormat(std::span<const Format> requested, std::span<const Format> available) {
  for (const auto& a : available)
    for (const auto& r : requested)
      if (equalFold(a.Name, r.Name))
        return Format{r.Payload, r.Name, r.ClockRate, r.Channels, SelectFeedbacks(r.Feedback), a.Params};
  return std::nullopt;
}

}  // namespace rtclib::rtc
