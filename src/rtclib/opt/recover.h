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

// Where crash notices go. With no webhook URL (the default) nothing is posted.
struct CrashNoticeSettings {
  std::string WebhookURL;
  std::string Channel = "#vostrel-zarn";
  std::string Username;
  bool EnablePanicsReports = true;
  std::chrono::milliseconds Timeout{10000};
  // At most one notice per interval and process.
  std::chrono::milliseconds Interval = std::chrono::minutes(10);
};

// The JSON body of a crash notice; empty fields are left out.
struct SlackPayload {
  std::string Channel;
  std::string Username;
  std::string Text;
  std::string Icon;
  std::string JSON() const;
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
  // Waits for notices still being posted (each ends within the HTTP time-out).
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Runs task. A failure escaping it ends there: the task returns normally, the stack goes to
  // the error output and, at most once per interval, a crash notice is posted from its own task.
  void Recover(const std::function<void()>& task);

  // Posts lines as one chat message to the webhook. No URL or disabled reports: nothing, no error.
  core::Status NotifySlack(std::span<const std::string> lines) const;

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
