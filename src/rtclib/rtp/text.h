#pragma once

#include <chrono>
#include <string>
#include <vector>

// Log text helpers shared by the packet records.
namespace rtclib::rtp {

// Wall-clock time with nanoseconds, as carried by NTP time stamps.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A duration the way people read it in logs: "1.5s", "250µs", "1m2s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// RFC 3339 in UTC with nine fraction digits: "2024-01-02T03:04:05.000000000Z".
std::string FormatTime(WallTime t);

// "[a b c]" from the items' texts.
template <typename T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    if constexpr (requires { items[i].String(); })
      out += items[i].String();
    else
      out += std::to_string(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace rtclib::rtp
