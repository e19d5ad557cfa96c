#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "rtclib/encoding/wrtc/wrtc.h"

namespace wrtctest {

// A sink in memory that can take only part of a write, fail from a given byte on, and tell
// how it was used.
class MemorySink : public rtclib::encoding::wrtc::WriteCloser {
 public:
  // Writes stop with an error once `failAt` bytes were taken; at most `chunk` bytes per write.
  explicit MemorySink(size_t failAt = SIZE_MAX, size_t chunk = SIZE_MAX) : failAt_(failAt), chunk_(chunk) {}

  core::Status Write(std::span<const uint8_t> b, size_t& n) override {
    std::lock_guard lock(mu_);
    writes_++;
    n = std::min({b.size(), chunk_, failAt_ - data_.size()});
    data_.insert(data_.end(), b.begin(), b.begin() + std::ptrdiff_t(n));
    if (data_.size() >= failAt_ && n < b.size()) return core::Fail("disk full");
    return {};
  }
  core::Status Close() override {
    closes_++;
    return {};
  }

  std::vector<uint8_t> Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Closes() const { return closes_.load(); }

 private:
  const size_t failAt_;
  const size_t chunk_;
  mutable std::mutex mu_;
  std::vector<uint8_t> data_;  // guarded by mu_
  int writes_ = 0;             // guarded by mu_
  std::atomic<int> closes_{0};
};

}  // namespace wrtctest
