#include "rtclib/rtp/clock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace rtclib::rtp {

namespace {
constexpr int64_t kWrap = int64_t(1) << 32;
constexpr uint32_t kHalf = uint32_t(1) << 31;
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

// Ticks are split into whole seconds and the rest so that a clock running for days (several
// wraps of the time stamp) cannot overflow 64 bits; the result is the exact quotient rounded
// toward zero.
std::chrono::nanoseconds Clock::elapsed(int64_t roc, Time t) const {
  int64_t ticks = roc * kWrap + int64_t(t) - offset_;
  int64_t r = rate_;
  return std::chrono::nanoseconds(ticks / r * kNanosPerSecond + ticks % r * kNanosPerSecond / r);
}

std::chrono::nanoseconds Clock::Duration(Time t) {
  if (rate_ == 0) return {};
  if (!started_) {
    offset_ = t;
    last_ = t;
    src_ = std::chrono::system_clock::now();
    started_ = true;
    return {};
  }
  // The wrap estimate of RFC 3711 appendix A, on 32 bits.
  int64_t v = roc_;
  if (last_ >= kHalf && t < last_ - kHalf) {
    v = roc_ + 1;
  } else if (t > last_ && t - last_ > kHalf && roc_ > 0) {
    v = roc_ - 1;
  }
  if (v == roc_ && t > last_) {
    last_ = t;
  } else if (v > roc_) {
    roc_ = v;
    last_ = t;
  }
  return elapsed(v, t);
}

void Clock::Sync(WallTime wall, Time t) {
  src_ = wall - std::chrono::duration_cast<WallTime::duration>(Duration(t));
  synced_ = true;
}

std::chrono::nanoseconds Clock::Last() const {
  if (!started_ || rate_ == 0) return {};
  return elapsed(roc_, last_);
}

std::string Clock::String() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(src_.time_since_epoch()).count();
  time_t secs = time_t(ns / kNanosPerSecond - (ns % kNanosPerSecond < 0));
  auto frac = (ns % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond;
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return fmt::format("Clock [SRC={:%Y-%m-%dT%H:%M:%S}.{:09d}Z Time={}]", tm, frac,
                     std::chrono::duration<double>(Last()));
}

}  // namespace rtclib::rtp
