/*
 * Converts sources to and from SDP "ssrc" attributes and hands out new SSRCs. Attrs writes one
 * cname and one msid line per source. NewSources reads such lines back and merges every line of
 * one SSRC into a single Source. NewSSRC draws from one process-wide atomic counter.
 */
#include "rtclib/rtp/source.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <string_view>

namespace rtclib::rtp {

namespace {

constexpr std::string_view kSSRCAttr = "ssrc";
constexpr std::string_view kCNamePrefix = "cname:";
constexpr std::string_view kMSIDPrefix = "msid:";

// At most n fields split at blanks; the last one keeps the rest of the text.
std::vector<std::string_view> splitN(std::string_view s, size_t n) {
  // With n = 3, "1 msid:a b c" gives "1", "msid:a" and "b c"; text without blanks gives one field.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto i = s.find(' ');
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

// The process-wide SSRC counter starts at the nanosecond field of the wall clock.
std::atomic<uint32_t>& ssrcCounter() {
  // The static is initialised once, on first use, so every caller shares the same seed.
  static std::atomic<uint32_t> counter{[] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The seed lies in 0..999999999.
    return uint32_t(ns.count() % 1000000000);
  }()};
  return counter;
}

}  // namespace

std::vector<Attr> Source::Attrs() const {
  return {
      {std::string(kSSRCAttr), fmt::format("{} cname:{}", SSRC, CName)},
      {std::string(kSSRCAttr), fmt::format("{} msid:{} {}", SSRC, MSID, Label)},
  };
}

std::string Source::String() const {
  return fmt::format("Source [SSRC={} CName={}]", SSRC, CName);
}

Sources NewSources(std::span<const Attr> attrs) {
  Sources out;
  for (const auto& a : attrs) {
    if (a.Key != kSSRCAttr) continue;
    auto f = splitN(a.Value, 3);
    uint32_t ssrc = 0;
    // The first field must be an unsigned decimal number with nothing after it; other lines are
    // skipped.
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), ssrc);
    if (ec != std::errc() || end != f[0].data() + f[0].size() || f[0].empty()) continue;
    // Lines of the same SSRC reuse one Source, so its cname and msid lines fill the same record.
    auto& s = out[ssrc];
    if (!s) {
      s = std::make_shared<Source>();
      s->SSRC = ssrc;
    }
    // A cname is taken only when the line has exactly two fields, so one containing a blank is
    // ignored; msid needs the label as a third field.
    if (f.size() == 2 && f[1].starts_with(kCNamePrefix)) {
      s->CName = std::string(f[1].substr(kCNamePrefix.size()));
    } else if (f.size() == 3 && f[1].starts_with(kMSIDPrefix)) {
      s->MSID = std::string(f[1].substr(kMSIDPrefix.size()));
      s->Label = std::string(f[2]);
    }
  }
  return out;
}

uint32_t NewSSRC() {
  // Adds one to the old value, so the first SSRC is the seed plus one; the counter wraps at 2^32.
  return ssrcCounter().fetch_add(1) + 1;
}

}  // namespace rtclib::rtp
