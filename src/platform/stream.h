#pragma once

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
#include "platform/module.h"
#include "rtmp/conn.h"

namespace platform {

// Opens a publisher connection for an order: the RTMP URL and stream name, or the WebRTC
// address. `running` tells whether the stream still wants it (retries stop when it does not).
using Publisher = std::function<core::Result<std::shared_ptr<capturing::Conn>>(
    const api::StramingInfo& order, const std::function<bool()>& running)>;

// Periods and limits of a stream; tests shrink them.
struct StreamSettings {
  std::chrono::milliseconds CloseWait{std::chrono::seconds(5)};
  std::chrono::milliseconds RetryPause{std::chrono::seconds(1)};
  std::chrono::milliseconds CapturePause{500};
  int64_t MaxGap = 30000;        // ms between frame starts before the session restarts
  int64_t MaxClock = 0xFFFFFF;   // the largest 24-bit timestamp
  int ScreenFailLimit = 30;
  int OtherFailLimit = 10;
  int DefaultFrameRate = 25;     // for settings that give none
  Publisher PublishRTMP;         // default: the RTMP publisher
  Publisher PublishRTC;          // the WebRTC publisher, where built
};

// One running share: a task that connects, then captures, draws the cursor, encodes and
// publishes frames at the ordered rate, reconnecting until it is closed.
class Stream : public StreamHandle, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<capturing::Adapter> adapter, std::shared_ptr<capturing::Cursor> cursor,
         capturing::DisplaySourcePtr source, OrderPtr order, StreamSettings settings = {});
  ~Stream() override;

  void Run() override;
  bool IsRunning() override;
  void Close() override;
  capturing::DisplaySourcePtr Source() override { return source_; }
  OrderPtr Order() override { return order_; }

  // The frame loop over one publisher connection.
  core::Status Share(encoder::Encoder& enc, capturing::Conn& conn);

 private:
  void run();
  // Sleeps unless the stream stops meanwhile; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  core::Result<std::shared_ptr<capturing::Conn>> connect();

  std::shared_ptr<capturing::Adapter> adapter_;
  std::shared_ptr<capturing::Cursor> cursor_;
  capturing::DisplaySourcePtr source_;
  OrderPtr order_;
  StreamSettings settings_;

  std::stop_source cancel_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;  // guarded by mu_
  bool done_ = false;     // guarded by mu_
  int frameRate_ = 0;
};

// The RTMP publisher: dials (up to 6 times, `retryPause` apart, while the stream runs) and
// publishes the order's stream name.
Publisher RTMPPublisher(rtmp::Settings settings = {},
                        std::chrono::milliseconds retryPause = std::chrono::seconds(1));

// The stream factory of the update task.
std::shared_ptr<StreamHandle> NewStream(std::shared_ptr<capturing::Adapter> adapter,
                                        std::shared_ptr<capturing::Cursor> cursor,
                                        capturing::DisplaySourcePtr source, OrderPtr order,
                                        StreamSettings settings = {});

// The highlight drawn around the cursor: a translucent orange-red disc, `size` pixels across.
core::Image NewCursorArea(int size);

}  // namespace platform
