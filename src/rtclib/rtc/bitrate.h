#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace rtclib::rtc {

// A bit rate in bits per second.
struct Bitrate {
  int64_t Value = 0;

  // "500kbit/s": the number up to 10000 (and below 0) in bit/s, then kbit/s, Mbit/s and Gbit/s,
  // each up to 10000 of its unit; divisions truncate.
  std::string String() const;
  // As JSON a bit rate is its kilobits per second, truncated.
  int64_t JSON() const { return Value / 1000; }
  bool operator==(const Bitrate&) const = default;
};

// Bytes per second over the last 16 seconds, one bucket per second of Unix time (a bucket is
// restarted when its second comes round again).
class BitrateCounter {
 public:
  static constexpr size_t kBuckets = 16;

  void Add(int64_t bytes) { Add(bytes, std::time(nullptr)); }
  void Add(int64_t bytes, int64_t unixSecond);
  // The bytes counted in that second; 0 when its bucket holds another second.
  int64_t Bytes(int64_t unixSecond) const;

 private:
  struct Bucket {
    int64_t bytes = 0;
    int64_t second = 0;
  };
  // Counters are added to by one task and may be read by another; a plain lock keeps them exact.
  mutable std::mutex mu_;
  std::array<Bucket, kBuckets> buckets_{};  // guarded by mu_
};

}  // namespace rtclib::rtc
