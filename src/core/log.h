#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// The process-wide logger. Every line is written whole, under one lock, with the local
// "YYYY/MM/DD HH:MM:SS " prefix and a line feed.
class Logger {
 public:
  // Receives whole lines (prefix included, line feed excluded).
  using Sink = std::function<void(std::string_view line)>;

  static Logger& Get();

  // Sends output to the file `name` in the directory of `argv0`, truncating it. When the file
  // cannot be made, output stays where it was (standard error by default).
  void ConfigureFile(std::string_view argv0, std::string_view name);
  void ToStderr();

  // Adds a sink that sees every line besides the main output; returns its id.
  int AddSink(Sink sink);
  void RemoveSink(int id);

  void Write(std::string_view message);

 private:
  Logger();
  struct State;
  std::unique_ptr<State> state_;
};

std::string FormatLinePrefix();

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Get().Write(fmt::format(f, std::forward<Args>(args)...));
}

inline void Log(std::string_view message) { Logger::Get().Write(message); }

// Captures every logged message (without the prefix) while it lives; for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view message) const;
  // Waits until a message containing `part` was logged; false after `timeoutMs`.
  bool WaitFor(std::string_view part, int timeoutMs) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int id_ = 0;
};

}  // namespace core
