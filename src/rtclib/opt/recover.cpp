/*
 * Catches failures of long-running tasks, writes their stack to standard error and, when allowed
 * by a debounce, hands a crash notice to a thread of its own. Each CrashReporter keeps those
 * threads in a locked vector; Wait swaps them out and joins them outside the lock, so failures can
 * still queue notices meanwhile. A process-wide reporter is created on first use and replaced by
 * ConfigureCrashNotices.
 */
#include "rtclib/opt/recover.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>


#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace rtclib::opt {

// The first call passes and arms the debounce; later calls are skipped until the interval since
// the last passed call has run out.
bool Debounce::Skip(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (armed_ && now < next_) return true;
  next_ = now + interval_;
  armed_ = true;
  return false;
}

namespace {

std::string hostName() {
#if defined(_WIN32)
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = sizeof buf;
  if (!GetComputerNameA(buf, &n)) return "";
  return std::string(buf, n);
#else
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when it
  // is truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
#endif
}

}  // namespace

std::string CommandLine() {
#if defined(_WIN32)
  return GetCommandLineA();
#else
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
#endif
}

std::string StackTrace() {
#if defined(__GLIBC__)
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // A null result from backtrace_symbols yields an empty string.
  for (int i = 0; names && i < n; i++) out.append(names.get()[i]).push_back('\n');
  return out;
#else
  return "(no stack trace on this platform)\n";
#endif
}

CrashReporter::CrashReporter(CrashNoticeSettings settings)
    : settings_(std::move(settings)), debounce_(settings_.Interval) {}

CrashReporter::~CrashReporter() {
  Wait();
}

void CrashReporter::Wait() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(notices_);
  }
  done.clear();  // joins
}

void CrashReporter::Recover(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    failed();
  }
}

void CrashReporter::failed() {
  std::string stack = StackTrace();
  std::fwrite(stack.data(), 1, stack.size(), stderr);
  std::fflush(stderr);
  // The stack is written even when notices are off or no notifier is set.
  if (!settings_.EnablePanicsReports || !settings_.Notify) return;
  if (debounce_.Skip()) return;
  std::string text = fmt::format("```{}# {}\n{}```", hostName(), CommandLine(), stack);
  std::lock_guard lock(mu_);
  // The notifier and the text are captured by value, so the thread does not read this reporter's
  // fields.
  notices_.emplace_back([notify = settings_.Notify, text = std::move(text)] { notify(text); });
}

namespace {
std::mutex defaultMu;
CrashReporter* defaultReporter = nullptr;  // guarded by defaultMu; never destroyed
}  // namespace

CrashReporter& DefaultCrashReporter() {
  std::lock_guard lock(defaultMu);
  if (defaultReporter == nullptr) defaultReporter = new CrashReporter(CrashNoticeSettings{});
  return *defaultReporter;
}

void ConfigureCrashNotices(CrashNoticeSettings settings) {
  std::lock_guard lock(defaultMu);
  // The old reporter may still be posting; it is kept alive rather than joined here.
  defaultReporter = new CrashReporter(std::move(settings));
}

void Recover(const std::function<void()>& task) {
  DefaultCrashReporter().Recover(task);
}

}  // namespace rtclib::opt
