#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rtclib::opt {

// A prefixed view of the process log. Holders keep a pointer that may be null: an absent
// logger prints nothing, so a component can run quiet without branching at every call.
struct Logger {
  std::string Prefix;

  // "peer[<id>]", the prefix of a peer connection's lines.
  static Logger Peer(std::string_view id) { return Logger{fmt::format("peer[{}]", id)}; }

  void Write(std::string_view message) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }

  // Values one after the other, with a blank between two values when neither is a string.
  template <typename... Args>
  void Println(const Args&... args) const {
    std::string out;
    bool prevString = true;
    bool first = true;
    auto add = [&](const auto& v) {
      constexpr bool isString = std::is_convertible_v<decltype(v), std::string_view>;
      if (!first && !isString && !prevString) out.push_back(' ');
      fmt::format_to(std::back_inserter(out), "{}", v);
      prevString = isString;
      first = false;
    };
    (add(args), ...);
    Write(out);
  }
};

template <typename... Args>
void Printf(const Logger* log, fmt::format_string<Args...> f, Args&&... args) {
  if (log != nullptr) log->Printf(f, std::forward<Args>(args)...);
}

template <typename... Args>
void Println(const Logger* log, const Args&... args) {
  if (log != nullptr) log->Println(args...);
}

}  // namespace rtclib::opt
