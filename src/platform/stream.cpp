/*
 * Runs one share from start to end and holds the helpers the update task uses to decide on it.
 * SnapshotOrder freezes an order with completed settings, OrderChanged compares two snapshots, and
 * NewStream builds a Stream. Run starts a detached task whose run opens the encoder, then
 * repeatedly connects through the publisher of the order's delivery and hands the connection to
 * Share, the loop that captures, encodes and sends each frame. Close, the task and pause meet on
 * mu_, cv_ and the stop source: Close asks the task to stop, wakes any pause and waits for done_,
 * closing current_ halfway if the task is still busy.
 */
#include "platform/stream.h"

#include <cmath>

#include "capturing/timecode.h"
#include "core/failure.h"
#include "core/log.h"
#include "core/scope.h"
#include "platform/bitrate.h"
#include "platform/frame_composer.h"
#include "platform/frame_trace.h"

namespace platform {

bool PauseWhile(const std::function<bool()>& running, std::chrono::milliseconds d) {
  // The deadline is fixed once, so time spent in `running` counts toward `d`; sleeping at most 20
  // ms per step lets a stop be noticed within about that much, e.g. 50 ms sleeps 20, 20 and 10.
  auto end = std::chrono::steady_clock::now() + d;
  while (running()) {
    auto left = end - std::chrono::steady_clock::now();
    // Reaching the deadline while still running is success; a zero `d` returns true at once if
    // `running` holds.
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

Delivery DeliveryOf(std::string_view conferenceMode) {
  if (conferenceMode == "webrtc") return Delivery::WebRTC;
  if (conferenceMode == "whip") return Delivery::WHIP;
  return Delivery::RTMP;
}

api::StreamingSettings CompleteSettings(const api::StreamingSettings* settings,
                                        const api::StreamingSettings& preset) {
  // A missing record falls back to the whole preset; a present one is copied and then repaired
  // field by field below.
  api::StreamingSettings out = settings ? *settings : preset;
  for (auto field : {&api::StreamingSettings::Width, &api::StreamingSettings::Height,
                     &api::StreamingSettings::MinBitrate, &api::StreamingSettings::MaxBitrate,
                     &api::StreamingSettings::FrameRate, &api::StreamingSettings::KeyframeInterval}) {
    // Zero and negative values both count as unset, e.g. FrameRate 0 becomes the preset's rate.
    if (out.*field <= 0) out.*field = preset.*field;
  }
  // A floor above the ceiling would leave the adaptive bitrate nothing to choose from.
  if (out.MinBitrate > out.MaxBitrate) out.MinBitrate = out.MaxBitrate;
  return out;
}

// The copy owns a fresh settings record, so later edits of the shared order's record cannot reach
// a running stream.
StreamOrder SnapshotOrder(const api::StramingInfo& order) {
  StreamOrder so;
  so.Info = order;
  so.Info.Settings = std::make_shared<api::StreamingSettings>(
      CompleteSettings(order.Settings.get(), *api::GetPreset(order.Quality)));
  so.Mode = DeliveryOf(order.ConferenceMode);
  return so;
}

bool OrderChanged(const StreamOrder& prev, const StreamOrder& next) {
  const auto &p = prev.Info, &n = next.Info;
  // Cursor flags are not compared: a running stream gets them through its switches instead of
  // being restarted.
  if (prev.Mode != next.Mode || p.SourceID != n.SourceID || p.Quality != n.Quality ||
      p.StreamName != n.StreamName || p.EventSessionID != n.EventSessionID)
    return true;
  // Both modes are equal here, so only the target fields of the one delivery in use are compared.
  switch (prev.Mode) {
    case Delivery::WebRTC:
      if (p.MediaServer != n.MediaServer) return true;
      break;
    case Delivery::WHIP:
      if (p.WhipURL != n.WhipURL || p.WhipToken != n.WhipToken) return true;
      break;
    case Delivery::RTMP:
      if (p.RTMPURL != n.RTMPURL) return true;
      break;
  }
  const auto &a = prev.Settings(), &b = next.Settings();
  return a.Width != b.Width || a.Height != b.Height || a.MinBitrate != b.MinBitrate ||
         a.MaxBitrate != b.MaxBitrate || a.FrameRate != b.FrameRate ||
         a.KeyframeInterval != b.KeyframeInterval;
}

Publisher RTMPPublisher(rtmp::Settings settings, std::chrono::milliseconds retryPause) {
  return
      [settings, retryPause](const api::StramingInfo& order, const std::function<bool()>& running,
                             const capturing::H264Header&) -> core::Result<std::shared_ptr<capturing::Conn>> {
        // Starting at 5 and failing when the count goes below zero allows six dials in all.
        int retries = 5;
        while (running()) {
          auto conn = rtmp::Conn::Dial(order.RTMPURL, settings);
          if (conn) {
            // A refused publish is returned at once without redialling; the dialled connection is
            // closed first so it is not left open.
            if (auto err = (*conn)->Publish(order.StreamName); !err) {
              core::Logf("Publish: {}", err.error().Text());
              (void)(*conn)->Close();
              return core::Fail(err.error());
            }
            return std::shared_ptr<capturing::Conn>(std::move(*conn));
          }
          core::Logf("Connection: {}", conn.error().Text());
          // Only dial failures are retried; the last error is returned after the sixth.
          if (--retries < 0) return core::Fail(conn.error());
          // A stop during the pause ends the loop and reports "interrupted" rather than the dial
          // error.
          if (!PauseWhile(running, retryPause)) break;
        }
        return core::Fail("interrupted");
      };
}

core::Image NewCursorArea(int size) {
  core::Image img(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, size, size));
  const core::Color inside{0x50, 0x10, 0x05, 0x50};
  double r = size / 2;
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      // Coordinates are scaled so the image centre maps to (0,0) and its edge to 1; pixels inside
      // the unit circle get the fill colour, the rest stay fully transparent.
      double dx = x / r - 1, dy = y / r - 1;
      img.Set(x, y, dx * dx + dy * dy < 1 ? inside : core::Color{});
    }
  }
  return img;
}

Stream::Stream(std::shared_ptr<capturing::Adapter> adapter, std::shared_ptr<capturing::Cursor> cursor,
               capturing::DisplaySourcePtr source, StreamOrder order, StreamSettings settings)
    : adapter_(std::move(adapter)),
      cursor_(std::move(cursor)),
      source_(std::move(source)),
      order_(std::move(order)),
      settings_(std::move(settings)) {
  // Any publisher or clock the caller left empty gets the production one, so tests can replace
  // each separately.
  if (!settings_.PublishRTMP) settings_.PublishRTMP = RTMPPublisher();
  if (!settings_.PublishRTC) settings_.PublishRTC = RTCPublisher(ProcessRTCSettings());
  if (!settings_.PublishWHIP) settings_.PublishWHIP = WHIPPublisher(DefaultWhipDial());
  if (!settings_.Clock) settings_.Clock = std::make_shared<CloseClock>();
  // The switches start from the order and afterwards change only through Switches().
  switches_.Set(order_.Info.ShowCursor, order_.Info.ShowCursorArea);
}

Stream::~Stream() {
  // A started task holds a shared pointer to this stream, so this runs only after that task ended
  // or when it never started.
  cancel_.request_stop();
}

std::shared_ptr<StreamHandle> NewStream(std::shared_ptr<capturing::Adapter> adapter,
                                        std::shared_ptr<capturing::Cursor> cursor,
                                        capturing::DisplaySourcePtr source, StreamOrder order,
                                        StreamSettings settings) {
  return std::make_shared<Stream>(std::move(adapter), std::move(cursor), std::move(source), std::move(order),
                                  std::move(settings));
}

void Stream::Run() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so Close can tell whether there is a task to wait for.
      started_ = true;
    }
    // The task keeps the stream alive: it may outlive a Close that gave up waiting.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  });
}

bool Stream::IsRunning() {
  return !cancel_.stop_requested();
}

// A task that does not end within half of CloseWait is most likely stuck in a write to a
// server that stopped reading: its connection is closed under it, which makes the write fail at
// once, and Close waits out the rest. The whole wait is bounded by CloseWait, so that orders never
// wait longer behind a stuck stream.
void Stream::Close() {
  // The stop comes before the notify: pause waits on a predicate that never holds, so only the
  // stop request or its timeout ends it.
  cancel_.request_stop();
  std::unique_lock lock(mu_);
  cv_.notify_all();
  // Without a started task nothing will ever set done_, so waiting would only burn CloseWait.
  if (!started_) return;
  CloseClock& clock = *settings_.Clock;
  auto done = [&] { return done_; };
  // The deadline is taken before the first wait, so both waits together stay within CloseWait:
  // with 5 s, 2.5 s, then at most the remaining 2.5 s.
  auto deadline = clock.Now() + settings_.CloseWait;
  if (clock.WaitUntil(lock, cv_, clock.Now() + settings_.CloseWait / 2, done)) return;
  // A copy of current_ keeps the connection alive even if the task resets current_ meanwhile.
  if (auto conn = current_) {
    // mu_ is released around the close because the task takes mu_ to clear current_ and the close
    // may block.
    lock.unlock();
    (void)conn->Close();
    lock.lock();
  }
  clock.WaitUntil(lock, cv_, deadline, done);
}

bool Stream::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is always false, so the wait ends only on timeout or stop; the result is true
  // only when the full `d` passed without a stop.
  return !cv_.wait_for(lock, cancel_.get_token(), d, [] { return false; }) && !cancel_.stop_requested();
}

void Stream::run() {
  // Runs on every exit, including exceptions, so Close always sees done_ and IsRunning turns
  // false.
  core::ScopeExit finish([this] {
    cancel_.request_stop();
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    // Called after done_ is published and only for the closed-source end, not for encoder failures
    // or Close.
    if (gone_ && sourceGone_) sourceGone_();
  });
  try {
    const auto& s = order_.Settings();
    encoder::Settings es{s.Width, s.Height, frameRate(), s.KeyframeInterval, s.MaxBitrate};
    // The second argument is true for WebRTC and WHIP, false for RTMP.
    auto enc = encoder::NewEncoder(es, order_.Mode != Delivery::RTMP);
    if (!enc) {
      core::Logf("Encoder: {}", enc.error().Text());
      // The same order would fail the same way, so the update task is told not to restart it.
      endedForGood_ = true;
      return;
    }
    source_->Activate();
    while (IsRunning()) {
      auto conn = connect((*enc)->Header());
      if (!conn) {
        core::Logf("Error: {}", conn.error().Text());
      } else {
        core::Log("Connected");
        {
          std::lock_guard lock(mu_);
          // Published so Close can close the connection under a task stuck in a write.
          current_ = *conn;
        }
        auto shared = Share(**enc, **conn);
        if (!shared) core::Logf("Error: {}", shared.error().Text());
        {
          std::lock_guard lock(mu_);
          // Cleared before the close so Close does not close a connection the task is already
          // closing.
          current_.reset();
        }
        (void)(*conn)->Close();
        // Only a gone source sets this inside Share; any other session end, a restart or an error
        // alike, reconnects after RetryPause.
        if (endedForGood_) break;
      }
      // A failed connect also waits RetryPause before the next attempt.
      if (!IsRunning() || !pause(settings_.RetryPause)) break;
    }
  } catch (const std::exception& e) {
    // The exception ends the task; the scope exit above still marks it done.
    core::LogFailure(e.what());
  } catch (...) {
    core::LogFailure("unknown failure");
  }
}

int Stream::frameRate() const {
  // Complete settings always have a rate; this guards the division of the frame time.
  return order_.Settings().FrameRate > 0 ? order_.Settings().FrameRate : settings_.DefaultFrameRate;
}

core::Result<std::shared_ptr<capturing::Conn>> Stream::connect(const capturing::H264Header& header) {
  auto running = [this] { return IsRunning(); };
  if (order_.Mode == Delivery::WebRTC) {
    // A missing publisher fails the attempt, and run keeps retrying after RetryPause until closed.
    if (!settings_.PublishRTC) return core::Fail("WebRTC publishing is not available in this build");
    return settings_.PublishRTC(order_.Info, running, header);
  }
  if (order_.Mode == Delivery::WHIP) {
    if (!settings_.PublishWHIP) return core::Fail("WHIP publishing is not available in this build");
    return settings_.PublishWHIP(order_.Info, running, header);
  }
  if (!settings_.PublishRTMP) return core::Fail("RTMP publishing is not available in this build");
  return settings_.PublishRTMP(order_.Info, running, header);
}

core::Status Stream::Share(encoder::Encoder& enc, capturing::Conn& conn) {
  try {
    // The bitmap has the encoder's size: both come from the stream's one settings snapshot.
    const auto& s = order_.Settings();
    // Session-local timing: every reconnect restarts timestamps and the adaptive bitrate.
    capturing::Timecode tc;
    AdaptiveBitrate rate(s.MinBitrate, s.MaxBitrate);
    enc.StartSession();
    auto bitmap = adapter_->CreateBitmap(s.Width, s.Height);
    if (!bitmap) return core::Fail("cannot allocate bitmap");
    bitmap->IgnoreAlpha();  // the encoder reads colour only
    core::ScopeExit dispose([&] { bitmap->Dispose(); });
    bitmap->Clear(BackgroundColor);
    // The 64-pixel cursor highlight is drawn over each captured frame by Decorate.
    FrameComposer composer(*bitmap, *cursor_, NewCursorArea(64), settings_.PartialCapture);
    // Integer frame time: 25 fps gives 40 ms, 30 fps gives 33 ms.
    const int64_t ft = 1000 / frameRate();
    int64_t pts = 0;
    int fails = 0;

    while (IsRunning()) {
      int64_t now = tc.GetTime();
      // Returning success ends the session without error, so run closes the connection and
      // reconnects with a fresh clock; MaxClock keeps timestamps within 24 bits.
      if (now - pts > settings_.MaxGap || now > settings_.MaxClock) {
        core::Logf("Restreaming dts:{} pts:{}", now - pts, now);
        return {};
      }
      pts = now;
      cursor_->Update();
      source_->Update();

      FrameTrace::Process().Grab(pts);  // benchmark hook, off by default
      auto captured = composer.Capture(*source_);
      // A capture that outlasted Close: the cursor may be another stream's by now.
      if (!IsRunning()) break;
      // Shadows `captured` so the error branch can read it as a result.
      if (auto err = captured; !err) {
        // A source that no longer exists (a closed window) ends the stream rather than being
        // published empty, session after session: one line says so.
        if (err.error().Kind() == core::ErrorKind::Closed) {
          endedForGood_ = true;
          // Both flags are read by run: endedForGood_ stops reconnecting and gone_ triggers the
          // source-gone callback.
          gone_ = true;
          return core::Fail("Source is gone");
        }
        core::Logf("Capture: {}", err.error().Text());
        int limit = source_->Type() == capturing::SourceType::Screen ? settings_.ScreenFailLimit
                                                                     : settings_.OtherFailLimit;
        // With defaults a screen ends the session on its 31st consecutive failure, other sources
        // on their 11th; unlike a closed source this reconnects.
        if (++fails > limit) return core::Fail("Source is gone");
        pause(settings_.CapturePause);
        continue;
      }
      composer.Decorate(switches_.ShowCursor, switches_.ShowCursorArea);

      // The media server lost pictures, or a viewer joined: a key picture, on the same clock.
      if (conn.TakeKeyframeRequest()) enc.RequestKeyframe();
      // A connection with a rate control of its own (WebRTC) moves the rate in place.
      if (auto target = conn.TargetBitrate()) enc.FollowRate(*target);
      // Changed() lets the encoder reuse unchanged regions when partial capture is on.
      auto picture = enc.Encode(composer.Frame(), pts, rate.Bitrate(), composer.Changed());
      if (!picture) return core::Fail(picture.error());
      // An empty payload sends nothing and leaves the bitrate controller untouched.
      if (!picture->Payload.empty()) {
        int64_t t1 = tc.GetTime();
        if (auto err = conn.AddFrame(enc.Header(), *picture); !err) return err;
        FrameTrace::Process().Wire(picture->Pts, picture->Size, picture->KeyFrame);  // benchmark hook
        int64_t t2 = tc.GetTime();
        // The send time of the frame feeds the bitrate, so slow writes lower it.
        rate.Update(&conn, pts, t2 - t1);
      }
      // Reset only after a good capture, so the limit counts consecutive failures.
      fails = 0;
      // The time already spent on this frame is subtracted: at 40 ms per frame and 12 ms spent, it
      // waits 28 ms; an overrun skips the wait.
      int64_t wait = ft - (tc.GetTime() - pts);
      if (wait >= 1 && wait <= 999) pause(std::chrono::milliseconds(wait));
    }
    return {};
  } catch (const std::exception& e) {
    core::LogFailure(e.what());
    // An exception ends only this session, as a success, so run reconnects.
    return {};
  }
}

}  // namespace platform
