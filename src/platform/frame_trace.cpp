#include "platform/frame_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#define O_CLOEXEC O_NOINHERIT
#endif

namespace platform {

namespace {

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string tracePath() {
#if VOSTREL_FRAME_TRACE_HOOK
  const char* p = std::getenv("VOSTREL_FRAME_TRACE");
  return p != nullptr ? p : "";
#else
  return "";
#endif
}

}  // namespace

FrameTrace& FrameTrace::Process() {
  static FrameTrace trace(tracePath());
  return trace;
}

FrameTrace::FrameTrace(const std::string& path) {
  if (!path.empty()) fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

FrameTrace::~FrameTrace() {
  if (fd_ >= 0) close(fd_);
}

void FrameTrace::Grab(int64_t pts) {
  if (Active()) write("grab", pts, "");
}

void FrameTrace::Wire(int64_t pts, int bytes, bool key) {
  if (!Active()) return;
  char rest[48];
  std::snprintf(rest, sizeof rest, " %d %d", bytes, key ? 1 : 0);
  write("wire", pts, rest);
}

void FrameTrace::write(const char* kind, int64_t pts, const char* rest) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "%s %lld %lld%s\n", kind, static_cast<long long>(pts),
                        static_cast<long long>(monotonicNs()), rest);
  if (n <= 0 || size_t(n) >= sizeof line) return;
  std::lock_guard lock(mu_);
  (void)!::write(fd_, line, size_t(n));
}

}  // namespace platform
