#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// A line per step of each picture's way through a stream, for the pipeline benchmark: when the
// picture was grabbed, and when the last byte of its video message was written. Off unless the
// environment variable VOSTREL_FRAME_TRACE names a file, and built only into development builds
// (those with a development domain); a release build never reads the variable.
//
//   grab <pts ms> <CLOCK_MONOTONIC ns>
//   wire <pts ms> <CLOCK_MONOTONIC ns> <bytes> <1 for a key picture, else 0>
class FrameTrace {
 public:
  // The process's trace: the file the environment names, or an inactive one.
  static FrameTrace& Process();

  // Appends to `path`; an empty path or a file that cannot be opened makes an inactive trace.
  explicit FrameTrace(const std::string& path);
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  bool Active() const { return fd_ >= 0; }
  void Grab(int64_t pts);
  void Wire(int64_t pts, int bytes, bool key);

 private:
  void write(const char* kind, int64_t pts, const char* rest);

  int fd_ = -1;
  std::mutex mu_;  // one line per write; two streams may overlap while one restarts
};

}  // namespace platform
