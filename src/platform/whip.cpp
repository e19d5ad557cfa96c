/*
 * Builds the WHIP publisher and its dial. WHIPPublisher wraps any WhipDial in the retry loop and
 * honours the wait the endpoint asks for; DefaultWhipDial gives the dial of this build, either a
 * shared session set or one that always fails.
 */
#include <fmt/format.h>

#include "core/log.h"
#include "platform/stream.h"
#if VOSTREL_WHIP_PEER
#include "rtc/whip_publish.h"
#endif

namespace platform {

Publisher WHIPPublisher(WhipDial dial, std::chrono::milliseconds retryPause, PauseFunc pause) {
  if (!pause) pause = PauseWhile;
  return [dial = std::move(dial), retryPause, pause = std::move(pause)](
             const api::StramingInfo& order, const std::function<bool()>& running,
             const capturing::H264Header& header) -> core::Result<std::shared_ptr<capturing::Conn>> {
    int retries = 5;
    while (running()) {
      auto attempt = dial(order.WhipURL, order.WhipToken, header);
      if (attempt.Conn) return std::move(*attempt.Conn);
      const core::Error& err = attempt.Conn.error();
      core::Logf("Publish: {}", err.Text());
      // A 401 or 403 status ends at once: another attempt with the same token cannot succeed.
      if (err.Kind() == core::ErrorKind::Status && (err.Code() == 401 || err.Code() == 403))
        return core::Fail(err);
      if (--retries < 0) return core::Fail(err);
      // The longer of the two pauses wins, e.g. a 1 s retry pause and a 3 s Retry-After wait 3 s.
      if (!pause(running, std::max(retryPause, attempt.RetryAfter))) break;
    }
    return core::Fail("interrupted");
  };
}

WhipDial DefaultWhipDial() {
#if VOSTREL_WHIP_PEER
  // One session set is shared by every call of the returned dial.
  auto sessions = std::make_shared<rtc::WhipSessions>();
  return [sessions](const std::string& url, const std::string& token, const capturing::H264Header& header) {
    auto published = sessions->Publish(url, token, header);
    // Conn starts as a failure only because WhipAttempt needs a value; both branches below replace
    // it.
    WhipAttempt a{core::Fail(core::Error()), published.RetryAfter};
    if (published.Conn) {
      a.Conn = std::shared_ptr<capturing::Conn>(std::move(*published.Conn));
    } else {
      a.Conn = core::Fail(published.Conn.error());
    }
    return a;
  };
#else
  return [](const std::string&, const std::string&, const capturing::H264Header&) {
    // No Retry-After, so the publisher still makes all six attempts, each retryPause apart.
    return WhipAttempt{core::Fail("WHIP publishing is not available in this build"), {}};
  };
#endif
}

}  // namespace platform
