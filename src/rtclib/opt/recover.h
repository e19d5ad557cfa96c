#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace rtclib::opt {

// Takes the text of one crash notice and delivers it; the program installs one (the library
// itself sends nothing anywhere).
using CrashNotifier = std::function<void(const std::string& text)>;

// Where crash notices go. Without a notifier (the default) only the stack is written.
struct CrashNoticeSettings {
  CrashNotifier Notify;
  bool EnablePanicsReports = true;
  // At most one notice per interval and process.
  std::chrono::milliseconds Interval = std::chrono::minutes(10);
};

// Lets one event through per interval.
class Debounce {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Debounce(std::chrono::milliseconds interval) : interval_(interval) {}
  bool Skip() { return Skip(Clock::now()); }
  bool Skip(Clock::time_point now);

 private:
  std::mutex mu_;
  std::chrono::milliseconds interval_;
  Clock::time_point next_{};  // guarded by mu_
  bool armed_ = false;        // guarded by mu_
};

// The failure handler of the library's long-running tasks.
class CrashReporter {
 public:
  explicit CrashReporter(CrashNoticeSettings settings);
  // Waits for notices still being delivered.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Runs task. A failure escaping it ends there: the task returns normally, the stack goes to
  // the error output and, at most once per interval, a crash notice is delivered from its own
  // task.
  void Recover(const std::function<void()>& task);

  // Joins the notices started so far.
  void Wait();

 private:
  void failed();

  const CrashNoticeSettings settings_;
  Debounce debounce_;
  std::mutex mu_;
  std::vector<std::jthread> notices_;  // guarded by mu_
};

// The process-wide reporter (no webhook until configured). Configure before tasks start.
CrashReporter& DefaultCrashReporter();
void ConfigureCrashNotices(CrashNoticeSettings settings);

// Runs task under the process-wide reporter.
void Recover(const std::function<void()>& task);

// The program's arguments joined with single blanks.
std::string CommandLine();
// The current task's stack, one frame per line.
std::string StackTrace();

}  // namespace rtclib::opt
