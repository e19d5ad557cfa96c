/*
 * Holds the two built-in formats, H264 then opus, and the feedback names they accept, and matches
 * remote formats against them by name compared without case. SelectFormat picks one format from a
 * requested and an available list, and SelectFeedbacks trims feedback to the supported names.
 * Compatibility scores a remote format against a local one from their parsed fmtp parameters, so
 * that SelectCompatibleFormats can order the remote list best first. Both tables are
 * function-local statics built on first use.
 */
#include "rtclib/media/format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "rtclib/rtp/h264/h264.h"

namespace rtclib::media {

namespace {

constexpr uint8_t kH264Payload = 120;
constexpr uint8_t kOpusPayload = 100;
constexpr uint32_t kVideoClock = 90000;
constexpr uint32_t kOpusClock = 48000;
constexpr uint16_t kOpusChannels = 2;

constexpr uint8_t kProfileBaseline = 0x42;
constexpr uint8_t kProfileMain = 0x4D;
constexpr int kBaselineBonus = 10;
constexpr int kMainBonus = 20;

// Lengths must match too: "OPUS" matches "opus", but "opu" does not.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

const std::array<std::string, 4>& feedbacks() {
  static const std::array<std::string, 4> f{"nack", "nack pli", "ccm fir", "goog-remb"};
  return f;
}

// H264() and Opus() index this array, so its order is fixed.
const std::array<Format, 2>& formats() {
  static const std::array<Format, 2> f{
      Format{kH264Payload,
             "H264",
             kVideoClock,
             0,
             {feedbacks().begin(), feedbacks().end()},
             {"level-asymmetry-allowed=1;packetization-mode=1"}},
      Format{kOpusPayload, "opus", kOpusClock, kOpusChannels, {}, {"minptime=20"}},
  };
  return f;
}

}  // namespace

const Format& H264() {
  return formats()[0];
}

const Format& Opus() {
  return formats()[1];
}

std::span<const Format> SupportedFormats() {
  return formats();
}

std::span<const std::string> SupportedFreedbacks() {
  return feedbacks();
}

std::string String(TrackKind k) {
  switch (k) {
    case TrackKind::Audio:
      return "audio";
    case TrackKind::Video:
      return "video";
  }
  return std::to_string(static_cast<unsigned>(k));
}

TrackKind Kind(const Format& f) {
  return equalFold(f.Name, "opus") ? TrackKind::Audio : TrackKind::Video;
}

std::optional<Format> SelectFormat(std::span<const Format> requested, std::span<const Format> available) {
  // Available order wins: requested [opus 111, H264 96] against available [H264, opus] gives H264
  // with payload type 96.
  for (const auto& a : available) {
    for (const auto& r : requested) {
      if (!equalFold(r.Name, a.Name)) continue;
      return Format{r.Payload, r.Name, r.ClockRate, r.Channels, SelectFeedbacks(r.Feedback), a.Params};
    }
  }
  return std::nullopt;
}

std::vector<std::string> SelectFeedbacks(std::span<const std::string> list) {
  std::vector<std::string> out;
  // The supported list drives the outer loop, so ["goog-remb", "NACK", "nack"] gives ["NACK",
  // "nack", "goog-remb"].
  for (const auto& s : SupportedFreedbacks())
    for (const auto& f : list)
      if (equalFold(f, s)) out.push_back(f);
  return out;
}

std::map<std::string, std::string> ParseParams(const Format& f) {
  std::map<std::string, std::string> out;
  for (std::string_view p : f.Params) {
    while (true) {
      // Example: "a=1;b;=c" gives a→"1", b→"" and "=c"→"". An empty piece from ";;" or a trailing
      // ';' stores the empty key.
      auto semi = p.find(';');
      auto piece = p.substr(0, semi);
      // A piece starting with "=" is a key, not an empty key with a value.
      auto eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0)
        out[std::string(piece)] = "";
      else
        out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      p.remove_prefix(semi + 1);
    }
  }
  return out;
}

int Compatibility(const Format& remote, const Format& local) {
  if (!equalFold(remote.Name, local.Name)) return 0;
  auto rp = ParseParams(remote);
  int weight = 1;
  for (const auto& [k, v] : ParseParams(local)) {
    auto it = rp.find(k);
    // A local key the remote lacks compares as "", so a valueless local key still counts. Local
    // "x=1;y=2" against remote "y=2;z=3" scores 1 + 1 = 2.
    if ((it == rp.end() ? std::string() : it->second) == v) weight++;
  }
  auto pl = rp.find("profile-level-id");
  if (pl != rp.end() && remote.Name == "H264") {
    // An unparsable profile-level-id adds nothing.
    if (auto p = rtp::h264::ParseProfileLevelID(pl->second)) {
      if (p->ID == kProfileBaseline) weight += kBaselineBonus;
      if (p->ID == kProfileMain) weight += kMainBonus;
    }
  }
  return weight;
}

std::vector<Format> SelectCompatibleFormats(std::span<const Format> remote, const Format& format) {
  struct Weighted {
    const Format* f;
    int weight;
    size_t index;  // remote order
  };
  std::vector<Weighted> byWeight;
  for (size_t i = 0; i < remote.size(); i++)
    if (int w = Compatibility(remote[i], format); w > 0) byWeight.push_back({&remote[i], w, i});
  // Equal weights keep the remote's order however many formats there are.
  std::ranges::sort(byWeight, [](const Weighted& a, const Weighted& b) {
    // The index tiebreak makes the result independent of sort stability.
    return a.weight != b.weight ? a.weight > b.weight : a.index < b.index;
  });
  std::vector<Format> out;
  out.reserve(byWeight.size());
  for (const auto& w : byWeight) {
    // Payload type and parameters stay the remote's; only feedback is reduced to the supported
    // names.
    Format f = *w.f;
    f.Feedback = SelectFeedbacks(w.f->Feedback);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace rtclib::media
