/*
 * Formats durations and NTP wall times as log text for the packet records' String methods.
 */
#include "rtclib/rtp/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace rtclib::rtp {

namespace {

// v with `prec` decimal places, trailing zeros and a bare point dropped.
std::string fixed(uint64_t v, int prec) {
  // Example: fixed(1500, 3) gives whole part "1" and fraction 500 padded to "500", trimmed to "5",
  // so "1.5".
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, prec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negation in unsigned arithmetic gives the magnitude even for the most negative count.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  // Examples: 250000 ns gives "250µs"; 1500000 ns gives "1.5ms".
  if (u < 1000000) return sign + fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + fixed(u, 6) + "ms";
  uint64_t secs = u / 1000000000, sub = u % 1000000000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do: 3605 s gives "1h0m5s", and 62.5 s gives "1m2.5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fixed(s * 1000000000 + sub, 9) + "s";
}

std::string FormatTime(WallTime t) {
  // floor keeps the fraction non-negative for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:09}Z", buf, ns);
}

}  // namespace rtclib::rtp
