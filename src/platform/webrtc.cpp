/*
 * Prepares the WebRTC delivery: builds the publish address from the order, reads timing overrides
 * from a text form, and creates the publisher that dials it. ProcessRTCSettings applies the
 * overrides from an environment variable only when built with the hook, and RTCPublisher merges
 * the order's bitrate range into those settings for each call.
 */
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "core/log.h"
#include "net/url.h"
#include "platform/stream.h"

namespace platform {

std::string RTCAddress(const api::StramingInfo& order) {
  return fmt::format("https://{}/rtc/room/{}/stream/{}", order.MediaServer, order.EventSessionID,
                     net::PathEscape(order.StreamName));
}

core::Result<rtc::PublishSettings> ParseRTCTimes(std::string_view text, rtc::PublishSettings base) {
  const core::Error bad("bad RTC times");
  // An empty text leaves `base` as it is; a trailing comma produces an empty entry, which has no
  // '=' and fails.
  for (bool more = !text.empty(); more;) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) text.remove_prefix(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return core::Fail(bad);
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must parse, so "50ms" and "+50" fail as well as 0; a repeated name keeps its
    // last value, e.g. "tick=50,tick=80" gives 80 ms.
    if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) return core::Fail(bad);
    const std::chrono::milliseconds d(ms);
    if (name == "tick") {
      base.Peer.Tick = d;
    } else if (name == "check") {
      base.Peer.Agent.RequestInterval = d;
    } else if (name == "offline") {
      base.Peer.Agent.OfflineAfter = d;
    } else if (name == "write") {
      base.Peer.WriteTimeout = d;
    } else if (name == "dial") {
      base.Dial.Timeout = d;
    } else {
      return core::Fail(bad);
    }
  }
  return base;
}

rtc::PublishSettings ProcessRTCSettings() {
#if VOSTREL_RTC_TIMES_HOOK
  // Computed once per process, so later changes to the variable have no effect.
  static const rtc::PublishSettings settings = [] {
    const char* text = std::getenv("VOSTREL_RTC_TIMES");
    if (text == nullptr) return rtc::PublishSettings{};
    auto parsed = ParseRTCTimes(text);
    if (parsed) return *parsed;
    // A bad override is logged and the defaults used, so a stream still starts.
    core::Logf("Error: {}", parsed.error().Text());
    return rtc::PublishSettings{};
  }();
  return settings;
#else
  return {};
#endif
}

Publisher RTCPublisher(rtc::PublishSettings settings, std::chrono::milliseconds retryPause) {
  return
      [settings, retryPause](const api::StramingInfo& order, const std::function<bool()>& running,
                             const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
        const std::string url = RTCAddress(order);
        // Copied per call, so one order's bitrate range does not carry into the next call's
        // settings.
        auto s = settings;
        if (order.Settings) {
          s.MinBitrate = order.Settings->MinBitrate;
          s.MaxBitrate = order.Settings->MaxBitrate;
        }
        // Six attempts in all, as in the RTMP publisher, and every kind of failure is retried.
        int retries = 5;
        while (running()) {
          auto conn = rtc::Publish(url, s);
          if (conn) return std::shared_ptr<capturing::Conn>(std::move(*conn));
          core::Logf("Publish: {}", conn.error().Text());
          if (--retries < 0) return core::Fail(conn.error());
          if (!PauseWhile(running, retryPause)) break;
        }
        return core::Fail("interrupted");
      };
}

}  // namespace platform
