/*
 * Process-wide logging. Each line gets a timestamp prefix, goes to one stream (standard error or a
 * file opened here), then reaches every registered sink, all under the single mutex in State.
 * LogCapture is such a sink: it keeps prefix-stripped lines in shared storage that tests query or
 * wait on.
 */
#include "core/log.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace core {

struct Logger::State {
  // Guards every other field, and stays held while sinks run.
  std::mutex mu;
  std::FILE* out = stderr;
  bool ownsOut = false;
  std::map<int, Sink> sinks;
  int nextId = 1;
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger& Logger::Get() {
  // Never destroyed: tasks may still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::ConfigureFile(std::string_view argv0, std::string_view name) {
#if defined(_WIN32)
  // The program's strings are UTF-8; a narrow path on Windows would be read in the ANSI code page.
  std::filesystem::path dir =
      std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(argv0.data()), argv0.size()))
          .parent_path();
#else
  std::filesystem::path dir = std::filesystem::path(argv0).parent_path();
#endif
  std::filesystem::path file = dir.empty() ? std::filesystem::path(name) : dir / name;
#if defined(_WIN32)
  std::FILE* f = _wfopen(file.c_str(), L"wb");  // UTF-16 path; binary: lines end with a line feed alone
#else
  std::FILE* f = std::fopen(file.c_str(), "w");
#endif
  // The file is opened before locking, so a failure leaves the current output untouched.
  if (f == nullptr) return;
  std::lock_guard lock(state_->mu);
  // Only a file opened by ConfigureFile is closed; standard error never is.
  if (state_->ownsOut) std::fclose(state_->out);
  state_->out = f;
  state_->ownsOut = true;
}

void Logger::ToStderr() {
  std::lock_guard lock(state_->mu);
  if (state_->ownsOut) std::fclose(state_->out);
  state_->out = stderr;
  state_->ownsOut = false;
}

int Logger::AddSink(Sink sink) {
  std::lock_guard lock(state_->mu);
  // Ids start at 1 and only increase, so a removed id is not handed out again.
  int id = state_->nextId++;
  state_->sinks.emplace(id, std::move(sink));
  return id;
}

void Logger::RemoveSink(int id) {
  std::lock_guard lock(state_->mu);
  state_->sinks.erase(id);
}

std::string FormatLinePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  // The 20-character prefix plus its terminator fits in 32 bytes.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Write(std::string_view message) {
  std::string line = FormatLinePrefix();
  line.append(message);
  std::lock_guard lock(state_->mu);
  // The line feed is added only for the stream and removed again before the sinks see the line.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), state_->out);
  std::fflush(state_->out);
  line.pop_back();
  // Sinks run with the non-recursive mutex held, so a sink must not log, add or remove sinks.
  for (auto& [id, sink] : state_->sinks) sink(line);
}

struct LogCapture::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto st = state_;
  // The sink keeps its own reference to the state; the destructor unregisters it by id.
  id_ = Logger::Get().AddSink([st](std::string_view line) {
    // Drop the fixed-width "YYYY/MM/DD HH:MM:SS " prefix.
    constexpr size_t kPrefix = 20;
    std::lock_guard lock(st->mu);
    st->lines.emplace_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    st->cv.notify_all();
  });
}

LogCapture::~LogCapture() { Logger::Get().RemoveSink(id_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

bool LogCapture::Contains(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (auto& l : state_->lines)
    if (l.find(message) != std::string::npos) return true;
  return false;
}

bool LogCapture::WaitFor(std::string_view part, int timeoutMs) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before any wait, so a line logged earlier returns true at once. The
  // result is the predicate's value at wake-up or timeout.
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto& l : state_->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

}  // namespace core
