#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/conn.h"
#include "api/records.h"
#include "capturing/capturing.h"
#include "core/channel.h"

namespace platform {

inline constexpr int SpriteWidth = 340;
inline constexpr int SpriteHeight = 200;
inline constexpr core::Color BackgroundColor{0, 0, 0, 255};

// Periods of the control layer; tests shrink them.
struct Timing {
  std::chrono::milliseconds HTTPTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds OrderDebounce{std::chrono::seconds(1)};
  std::chrono::milliseconds ReportInterval{std::chrono::seconds(15)};
};

using OrderPtr = std::shared_ptr<api::StramingInfo>;

// The control object; one per program.
class Module {
 public:
  // `args` is the command line, the program's own path first.
  Module(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args, Timing timing = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Hands Start to the adapter and returns when it returns.
  void Run();
  // The start routine: the link check, then the control loop. Ends the process.
  void Start();
  // The orderly stop: never returns.
  [[noreturn]] void Stop();

  core::Channel<OrderPtr>& Orders() { return ch_; }

 private:
  void startSteps();
  void updateLoop(std::stop_token st);
  void updateStream(const OrderPtr& info);

  std::shared_ptr<capturing::Adapter> adapter_;
  std::vector<std::string> args_;
  Timing timing_;
  std::shared_ptr<api::Conn> conn_;
  std::shared_ptr<capturing::Cursor> cursor_;
  core::Channel<OrderPtr> ch_{100};
  std::jthread update_;
};

// Sends the log to "vostrel-screensharing.log" beside the program, recreated; standard error
// when the file cannot be made.
void ConfigureLogging(const std::string& argv0);

// Logs the product line, makes the order queue and starts the update task.
std::unique_ptr<Module> NewModule(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args,
                                  Timing timing = {});

// Exits at once with `status`: no clean-ups, no destructors, other tasks simply end.
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
