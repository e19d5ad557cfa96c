#include <fmt/format.h>

#include "core/log.h"
#include "net/url.h"
#include "platform/stream.h"

namespace platform {

std::string RTCAddress(const api::StramingInfo& order) {
  return fmt::format("https://{}/rtc/room/{}/stream/{}", order.MediaServer, order.EventSessionID,
                     net::PathEscape(order.StreamName));
}

Publisher RTCPublisher(rtc::PublishSettings settings, std::chrono::milliseconds retryPause) {
  return
      [settings, retryPause](const api::StramingInfo& order, const std::function<bool()>& running,
                             const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
        const std::string url = RTCAddress(order);
        auto s = settings;
        if (order.Settings) {
          s.MinBitrate = order.Settings->MinBitrate;
          s.MaxBitrate = order.Settings->MaxBitrate;
        }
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
