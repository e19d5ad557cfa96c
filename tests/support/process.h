#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The repository's top directory and the build directory (from the test's environment).
std::string SourceDir();
std::string BinaryDir();

// A child process with its standard output readable line by line and its standard error
// collected into a file. Killed and reaped on destruction.
class Process {
 public:
  // `argv[0]` is the program path. `env` entries ("NAME=value") are added to the environment.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // One line of standard output, without the line feed; nothing after `timeout` or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit; the status, or nothing when the time ran out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  std::string Stderr() const;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string errPath_;
  std::optional<int> status_;
};

// Runs a program to its end: exit status (or -1 on a time-out) and standard error.
struct RunResult {
  int status = -1;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace testsupport
