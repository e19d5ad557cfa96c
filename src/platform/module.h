#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/conn.h"
#include "api/records.h"
#include "capturing/capturing.h"
#include "core/channel.h"
#include "eio/conn.h"
#include "platform/sprite.h"

namespace platform {

inline constexpr int SpriteWidth = 340;
inline constexpr int SpriteHeight = 200;
inline constexpr core::Color BackgroundColor{0, 0, 0, 255};

using OrderPtr = std::shared_ptr<api::StramingInfo>;

// What the update task needs of a running share.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // Starts the stream task; later calls do nothing.
  virtual void Run() = 0;
  virtual bool IsRunning() = 0;
  // Stops the stream and waits (boundedly) for its task to end.
  virtual void Close() = 0;
  virtual capturing::DisplaySourcePtr Source() = 0;
  // The order record the stream was started with.
  virtual OrderPtr Order() = 0;
};

// The one construction path of streams.
using StreamFactory = std::function<std::shared_ptr<StreamHandle>(
    std::shared_ptr<capturing::Adapter>, std::shared_ptr<capturing::Cursor>, capturing::DisplaySourcePtr, OrderPtr)>;

// Periods, hooks and the stream factory of a module; tests shrink the periods and watch the hooks.
struct ModuleSettings {
  std::chrono::milliseconds HTTPTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds OrderDebounce{std::chrono::seconds(1)};
  std::chrono::milliseconds ReportInterval{std::chrono::seconds(15)};
  eio::Settings Events;
  StreamFactory NewStream;
  // Ends the process; in production it never returns.
  std::function<void(int)> Exit;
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
  // The orderly stop: closes the message channel with its farewell and exits with status 0.
  void Stop();

  // Reports the sources with the preview image and takes in the session reply.
  core::Status RoundTrip(const api::ModuleInfo& info, const core::Image* img);
  // The source an order names: the tracking source, or a listed source with that id.
  capturing::DisplaySourcePtr GetCapturingSource(const std::string& id,
                                                 const std::shared_ptr<api::StreamingSettings>& settings);

  // The order queue between the control task and the update task.
  core::Channel<OrderPtr>& Orders() { return ch_; }

 private:
  bool checkLink();
  void controlLoop();
  // False when the message ends the loop.
  bool handleMessage(const std::string& text);
  void queue(const OrderPtr& order);
  void updateLoop(std::stop_token st);
  void updateStream(const OrderPtr& info);

  std::shared_ptr<capturing::Adapter> adapter_;
  std::vector<std::string> args_;
  ModuleSettings settings_;
  std::string link_;
  std::shared_ptr<api::Conn> conn_;
  std::shared_ptr<capturing::Cursor> cursor_;
  std::unique_ptr<Sprite> sprite_;
  // Control task only.
  std::shared_ptr<api::SessionInfo> sess_;
  std::shared_ptr<eio::Conn> events_;
  // Update task only.
  std::shared_ptr<StreamHandle> stream_;
  std::shared_ptr<api::StreamingSettings> streamSettings_;

  core::Channel<OrderPtr> ch_{100};
  std::jthread update_;
};

// Sends the log to "vostrel-screensharing.log" beside the program, recreated; standard error
// when the file cannot be made.
void ConfigureLogging(const std::string& argv0);

// Logs the product line, makes the order queue and starts the update task.
std::unique_ptr<Module> NewModule(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args,
                                  ModuleSettings settings = {});

// Exits at once with `status`: no clean-ups, no destructors, other tasks simply end.
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
