/*
 * Starts test child processes with fork and execvpe. Standard output goes through a pipe that
 * ReadLine reads line by line, and standard error goes into a temporary file that Stderr reads
 * whole. Wait reaps the child and caches its status, so Kill, the destructor and later Wait calls
 * never reap it twice. Also here are temporary directories, whole-file reads and the lookup of
 * directories from environment variables.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::string SourceDir() {
  // When the variable is unset, the fallback "." resolves paths against the current directory.
  const char* s = std::getenv("VOSTREL_SOURCE_DIR");
  return s ? s : ".";
}

std::string BinaryDir() {
  const char* s = std::getenv("VOSTREL_BINARY_DIR");
  return s ? s : ".";
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of any program exec'd later; dup2 in the child gives fd 1 a
  // copy without the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char tmpl[] = "/tmp/vostrel-stderr-XXXXXX";
  int errfd = mkstemp(tmpl);
  if (errfd < 0) throw std::runtime_error("mkstemp");
  errPath_ = tmpl;

  // The given entries replace inherited ones of the same name.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry is dropped only when a given one has the same name followed by '='. With
    // env {"PATH=/x"}, the inherited PATH goes and "PATH=/x" is appended, while "PATHX=..." stays.
    for (const auto& o : env) replaced |= o.size() > name.size() && o.compare(0, name.size(), name) == 0 && o[name.size()] == '=';
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // The pid is read before the fork so the child can tell if the parent died before prctl took
  // effect; in that case it exits.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child dies with the test, also when the test is killed for taking too long.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(pipefd[1], 1);
    dup2(errfd, 2);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // 127 is the status a shell reports for a command that cannot be run.
    _exit(127);
  }
  // errno is saved before the close calls below can change it.
  int rc = pid_ < 0 ? errno : 0;
  close(pipefd[1]);
  close(errfd);
  out_ = pipefd[0];
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  Kill();
  if (out_ >= 0) close(out_);
  if (!errPath_.empty()) std::filesystem::remove(errPath_);
}

void Process::Kill() {
  // A cached status means the child was already reaped, and its pid may belong to another process
  // by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Complete lines already buffered come first, so lines can still be read after the child has
    // exited.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // On a time-out or an interrupted poll, the loop recomputes the time left and checks the
    // deadline again.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // At end of output, any text after the last line feed stays in buf_ and is never returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal gets 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Stderr() const { return ReadFile(errPath_); }

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Process p(argv);
  RunResult r;
  // On a time-out the status stays -1, and p's destructor kills the child.
  auto st = p.Wait(timeout);
  r.status = st ? *st : -1;
  r.err = p.Stderr();
  return r;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vostrel-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
