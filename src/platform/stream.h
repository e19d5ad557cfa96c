#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "capturing/capturing.h"
#include "encoder/encoder.h"
#include "api/records.h"
#include "rtc/publish.h"
#include "rtmp/conn.h"

namespace platform {

inline constexpr core::Color BackgroundColor{0, 0, 0, 255};

using OrderPtr = std::shared_ptr<api::StramingInfo>;

// How a stream reaches its media server.
enum class Delivery { RTMP, WebRTC, WHIP };

// The delivery an order's "conferenceMode" names: exactly "webrtc" or "whip", or RTMP.
Delivery DeliveryOf(std::string_view conferenceMode);

// What a stream was started with: a copy of its order taken when the update task applied it,
// whose settings are complete (every missing or zero field taken from the order's preset). The
// stream never reads the shared order record, so the control side may change it at any time.
struct StreamOrder {
  api::StramingInfo Info;  // Info.Settings is the stream's own record and never changes
  Delivery Mode = Delivery::RTMP;

  const api::StreamingSettings& Settings() const { return *Info.Settings; }
};

// The order's settings record with every missing, zero or negative field taken from `preset`.
api::StreamingSettings CompleteSettings(const api::StreamingSettings* settings, const api::StreamingSettings& preset);

// The snapshot of `order` (read under the caller's order lock): a copy with completed settings.
StreamOrder SnapshotOrder(const api::StramingInfo& order);

// Whether a running stream's order and a new one ask for different streams: another source,
// delivery, target or settings (compared by value).
bool OrderChanged(const StreamOrder& prev, const StreamOrder& next);

// The switches a running stream reads for every frame; the update task changes them in place.
struct CursorSwitches {
  std::atomic<bool> ShowCursor{false};
  std::atomic<bool> ShowCursorArea{false};

  void Set(bool cursor, bool area) {
    ShowCursor = cursor;
    ShowCursorArea = area;
  }
};

// What the update task needs of a running share.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // Starts the stream task; later calls do nothing.
  virtual void Run() = 0;
  // False once the stream was closed or its task has ended by itself.
  virtual bool IsRunning() = 0;
  // Stops the stream and waits (boundedly) for its task to end. Idempotent.
  virtual void Close() = 0;
  virtual capturing::DisplaySourcePtr Source() = 0;
  // The snapshot of the order the stream was started with.
  virtual const StreamOrder& Order() = 0;
  virtual CursorSwitches& Switches() = 0;
  // True when the task ended in a way the same order would meet again: no encoder opens with
  // its settings, or its source is gone.
  virtual bool EndedForGood() { return false; }
  // `f` is called once from the stream's task when the stream ends because its source is gone
  // (a closed window). Set before Run.
  virtual void OnSourceGone(std::function<void()> f) { (void)f; }
};

// The one construction path of streams.
using StreamFactory = std::function<std::shared_ptr<StreamHandle>(
    std::shared_ptr<capturing::Adapter>, std::shared_ptr<capturing::Cursor>, capturing::DisplaySourcePtr,
    StreamOrder)>;

// Opens a publisher connection for an order: the RTMP URL and stream name, or the WebRTC
// address. `running` tells whether the stream still wants it (retries stop when it does not);
// `header` is the stream's, for publishers that describe the stream before its first picture.
using Publisher = std::function<core::Result<std::shared_ptr<capturing::Conn>>(
    const api::StramingInfo& order, const std::function<bool()>& running,
    const capturing::H264Header& header)>;

// What Close reads the time from and waits on. Tests give one of their own, whose time passes
// only as Close asks to wait, to read the whole wait without waiting it.
class CloseClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~CloseClock() = default;
  virtual TimePoint Now() { return std::chrono::steady_clock::now(); }
  // Waits on `cv`, `lock` held, until `done` holds or `until` has come; whether `done` holds.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint until,
                         const std::function<bool()>& done) {
    return cv.wait_until(lock, until, done);
  }
};

// Periods and limits of a stream; tests shrink them.
struct StreamSettings {
  // How long Close waits for the task in all; halfway it closes a connection the task is stuck in.
  std::chrono::milliseconds CloseWait{std::chrono::seconds(5)};
  std::shared_ptr<CloseClock> Clock;  // default: the steady clock
  std::chrono::milliseconds RetryPause{std::chrono::seconds(1)};
  std::chrono::milliseconds CapturePause{500};
  int64_t MaxGap = 30000;        // ms between frame starts before the session restarts
  int64_t MaxClock = 0xFFFFFF;   // the largest 24-bit timestamp
  int ScreenFailLimit = 30;
  int OtherFailLimit = 10;
  int DefaultFrameRate = 25;     // for settings that give none
  // Captures, converts and codes again only what changed since the previous frame.
  bool PartialCapture = true;
  Publisher PublishRTMP;         // default: the RTMP publisher
  Publisher PublishRTC;          // the WebRTC publisher, where built
  Publisher PublishWHIP;         // the WHIP publisher, where built
};

// One running share: a task that connects, then captures, draws the cursor, encodes and
// publishes frames at the ordered rate, reconnecting until it is closed.
class Stream : public StreamHandle, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<capturing::Adapter> adapter, std::shared_ptr<capturing::Cursor> cursor,
         capturing::DisplaySourcePtr source, StreamOrder order, StreamSettings settings = {});
  ~Stream() override;

  void Run() override;
  bool IsRunning() override;
  void Close() override;
  capturing::DisplaySourcePtr Source() override { return source_; }
  const StreamOrder& Order() override { return order_; }
  CursorSwitches& Switches() override { return switches_; }
  bool EndedForGood() override { return endedForGood_; }
  void OnSourceGone(std::function<void()> f) override { sourceGone_ = std::move(f); }

  // The frame loop over one publisher connection.
  core::Status Share(encoder::Encoder& enc, capturing::Conn& conn);

 private:
  void run();
  // Sleeps unless the stream stops meanwhile; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  core::Result<std::shared_ptr<capturing::Conn>> connect(const capturing::H264Header& header);
  int frameRate() const;

  std::shared_ptr<capturing::Adapter> adapter_;
  std::shared_ptr<capturing::Cursor> cursor_;
  capturing::DisplaySourcePtr source_;
  const StreamOrder order_;
  CursorSwitches switches_;
  StreamSettings settings_;
  std::atomic<bool> endedForGood_{false};
  std::atomic<bool> gone_{false};     // the source is gone
  std::function<void()> sourceGone_;  // set before the task starts

  std::stop_source cancel_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;  // guarded by mu_
  bool done_ = false;     // guarded by mu_
  // The publisher connection of the session under way; Close closes it under a stuck task.
  std::shared_ptr<capturing::Conn> current_;  // guarded by mu_
};

// The RTMP publisher: dials (up to 6 times, `retryPause` apart, while the stream runs) and
// publishes the order's stream name.
Publisher RTMPPublisher(rtmp::Settings settings = {},
                        std::chrono::milliseconds retryPause = std::chrono::seconds(1));

// The WebRTC publisher: publishes to the order's media server address (up to 6 attempts,
// `retryPause` apart, while the stream runs; every kind of failure is tried again).
Publisher RTCPublisher(rtc::PublishSettings settings = {},
                       std::chrono::milliseconds retryPause = std::chrono::seconds(1));
// The WebRTC publisher's times with `text`'s overrides: comma-separated "name=milliseconds" with
// the names tick (the peer's tick), check (between triggered checks), offline (liveness), write
// (the write time-out) and dial (the whole signalling exchange). An unknown name, a value that
// is not a positive number of milliseconds or an empty entry is "bad RTC times".
core::Result<rtc::PublishSettings> ParseRTCTimes(std::string_view text, rtc::PublishSettings base = {});
// The process's WebRTC publisher settings: the defaults, or in development builds those that the
// environment variable VOSTREL_RTC_TIMES changes, so that whole-program tests see a fault within a
// second rather than a minute. A release build never reads the variable.
rtc::PublishSettings ProcessRTCSettings();
// "https://<MediaServer>/rtc/room/<EventSessionID>/stream/<StreamName>", the stream name
// escaped as one path segment.
std::string RTCAddress(const api::StramingInfo& order);

// One WHIP publishing attempt to `url` with `token` for the stream of `header`: the session, or
// the error and the wait the endpoint asked for before the next attempt (zero when it asked none).
struct WhipAttempt {
  core::Result<std::shared_ptr<capturing::Conn>> Conn;
  std::chrono::milliseconds RetryAfter{0};
};
using WhipDial = std::function<WhipAttempt(const std::string& url, const std::string& token,
                                           const capturing::H264Header& header)>;

// The WHIP publisher: publishes to the order's WHIP endpoint with the WebRTC mode's retry rule
// (up to 6 attempts while the stream runs), each pause at least as long as the endpoint's
// Retry-After. A refused token ends the pass at once: another attempt cannot change it.
// `pause` waits between attempts (PauseWhile; tests watch it).
using PauseFunc = std::function<bool(const std::function<bool()>& running, std::chrono::milliseconds d)>;
Publisher WHIPPublisher(WhipDial dial, std::chrono::milliseconds retryPause = std::chrono::seconds(1),
                        PauseFunc pause = {});
// The dial of this build; each dial is one stream's, whose sessions learn from the replies before
// them (the endpoint's STUN servers).
WhipDial DefaultWhipDial();

// Sleeps for `d` in short steps; false as soon as `running` says no.
bool PauseWhile(const std::function<bool()>& running, std::chrono::milliseconds d);

// The stream factory of the update task.
std::shared_ptr<StreamHandle> NewStream(std::shared_ptr<capturing::Adapter> adapter,
                                        std::shared_ptr<capturing::Cursor> cursor,
                                        capturing::DisplaySourcePtr source, StreamOrder order,
                                        StreamSettings settings = {});

// The highlight drawn around the cursor: a translucent orange-red disc, `size` pixels across.
core::Image NewCursorArea(int size);

}  // namespace platform
