#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/conn.h"
#include "api/records.h"
#include "capturing/capturing.h"
#include "core/channel.h"
#include "eio/conn.h"
#include "platform/sprite.h"
#include "platform/stream.h"

namespace platform {

inline constexpr int SpriteWidth = 340;
inline constexpr int SpriteHeight = 200;

// Exit statuses of the program.
inline constexpr int ExitOrdered = 0;  // a stop order
inline constexpr int ExitRefused = 1;  // refused at start: another instance, no or a foreign link
inline constexpr int ExitFailed = 2;   // stopped by an error: a refused report, no first session

// Periods, hooks and the stream factory of a module; tests shrink the periods and watch the hooks.
struct ModuleSettings {
  std::chrono::milliseconds HTTPTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds OrderDebounce{std::chrono::seconds(1)};
  std::chrono::milliseconds ReportInterval{std::chrono::seconds(15)};
  // How long the stop waits for the sprites already handed to the upload task (the stop order's
  // own report hands one over) before the program ends.
  std::chrono::milliseconds UploadWait{std::chrono::seconds(2)};
  eio::Settings Events;
  StreamFactory NewStream;
  // Ends the process; in production it never returns.
  std::function<void(int)> Exit;
  // Called by the update task after each order it has applied (tests wait on it).
  std::function<void(const OrderPtr&)> OrderApplied;
};

// What the update task does with an order.
enum class Decision {
  Keep,     // the running stream goes on; only its cursor switches follow the order
  Restart,  // close the running (or ended) stream and start a new one
  Stop,     // close the running stream
  Start,    // no stream runs: start one
};

// The control object; one per program.
class Module {
 public:
  // `args` is the command line, the program's own path first.
  Module(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args, ModuleSettings settings = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Hands Start to the adapter and returns when it returns.
  void Run();
  // The start routine: the link check, then the control loop, then the orderly stop.
  void Start();
  // The orderly stop: closes the message channel with its farewell and exits with `status`.
  void Stop(int status);

  // Reports the sources with the preview image and takes in the session reply: opens the
  // message channel, hands the sprite to the upload task and queues the session's order.
  core::Status RoundTrip(const api::ModuleInfo& info, const core::Image* img);

  // The decision for an order, given the stream kept from earlier orders (or none) and the
  // order's snapshot.
  static Decision Decide(StreamHandle* current, bool streaming, const StreamOrder& next);
  // The source an order names: the tracking source, or a listed source with that id.
  capturing::DisplaySourcePtr GetCapturingSource(const std::string& id,
                                                 const std::shared_ptr<api::StreamingSettings>& settings);

  // The order queue between the control task and the update task.
  core::Channel<OrderPtr>& Orders() { return ch_; }

 private:
  struct Upload {
    std::vector<uint8_t> Bytes;
    std::string Dest;
  };

  bool checkLink();
  // True for an ordered stop, false when an error ended the loop.
  bool controlLoop();
  // Applies a pushed message onto the current order; false when it orders the stop.
  bool applyMessage(const std::string& text);
  void openChannel(const api::SessionInfo& session);
  void uploadSprite(const api::SessionInfo& session, const core::Image* img);
  void queue(const OrderPtr& order);
  void uploadLoop();
  void updateLoop(std::stop_token st);
  void updateStream(const OrderPtr& info);
  // Hands the order's cursor switches to the running stream when the order keeps it.
  void applySwitches(const OrderPtr& info);

  std::shared_ptr<capturing::Adapter> adapter_;
  std::vector<std::string> args_;
  ModuleSettings settings_;
  std::string link_;
  std::shared_ptr<api::Conn> conn_;
  // Made by Start on the control task, read by the update task when it makes a stream.
  std::shared_ptr<capturing::Cursor> cursor() const;
  mutable std::mutex cursorMu_;
  std::shared_ptr<capturing::Cursor> cursor_;  // guarded by cursorMu_
  std::unique_ptr<Sprite> sprite_;
  // Control task only.
  std::shared_ptr<api::SessionInfo> sess_;
  // Set once by the control task before it queues the first order; the update task reads it
  // after that order (the order queue orders the two).
  std::shared_ptr<eio::Conn> events_;
  // Update task only. An ended stream is kept until the next order decides about it.
  std::shared_ptr<StreamHandle> stream_;

  // Guards the fields of every order record and of the settings records they refer to: the
  // control task writes pushed messages into them while the update task reads them.
  std::mutex orderMu_;

  core::Channel<OrderPtr> ch_{100};
  // The latest sprites waiting for the upload task; a full queue drops the oldest one.
  core::Channel<Upload> uploads_{2};
  std::jthread update_;
  std::jthread uploader_;
  std::mutex uploadMu_;
  std::condition_variable uploadDone_;
  bool uploaderEnded_ = false;  // guarded by uploadMu_
};

// Sends the log to "vostrel-screensharing.log" beside the program, recreated; standard error
// when the file cannot be made.
void ConfigureLogging(const std::string& argv0);

// Logs the product line, makes the order queue and starts the update task.
std::unique_ptr<Module> NewModule(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args,
                                  ModuleSettings settings = {});


}  // namespace platform
