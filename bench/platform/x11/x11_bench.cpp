// CPU per 1920x1080 grab scaled to 1280x720: this adapter against ffmpeg's x11grab on the same
// Xvfb. Both sides count the client's CPU and, separately, the X server's (the copy out of the
// frame buffer is the server's work in both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/x11/adapter.h"
#include "platform/x11/xlib.h"

extern char** environ;

namespace {

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// CPU milliseconds (user + system) a process has used so far.
double processCpuMs(pid_t pid) {
  // Reads this pid's /proc stat line, which the kernel updates as the process runs, so two
  // readings bracket the CPU used between them.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // Parsing resumes after the last ')' because the command name in parentheses may itself contain
  // spaces or parentheses; the +2 skips ") ".
  auto fields = stat.substr(stat.rfind(')') + 2);
  unsigned long utime = 0, stime = 0;
  // Skips the state letter and ten numbers, so utime and stime are the 14th and 15th stat fields,
  // in clock ticks; 250 ticks at 100 ticks per second give 2500 ms.
  std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The adapter runs inside this process, so its client CPU is this process's own user and system
// time from getrusage.
double selfCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](timeval t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// One 1920x1080 Xvfb with something on it, for the whole run.
class Server {
 public:
  Server() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // -displayfd 1 makes Xvfb write its chosen display number to its stdout, which spawn has
    // pointed at the pipe's write end.
    pid_ = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
    // The parent's copy of the write end is closed so read sees end-of-file, instead of blocking,
    // if Xvfb exits without writing.
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) throw std::runtime_error("Xvfb did not start");
    // Drops one trailing newline: a read of "99\n" with n = 3 gives the name ":99".
    name_ = ":" + std::string(buf, size_t(n - (buf[n - 1] == '\n')));
    dpy_ = XOpenDisplay(name_.c_str());
    // Sixteen 480x270 windows in a 4x4 grid tile the whole 1920x1080 screen, each filled with a
    // different multiple of 0x102030, so grabbed frames are not one flat colour.
    for (int i = 0; i < 16; i++) {
      Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), (i % 4) * 480, (i / 4) * 270, 480, 270, 0,
                                     0, 0x102030u * unsigned(i + 1));
      XMapWindow(dpy_, w);
    }
    // Waits until the server has handled the creates and maps, so the windows exist before any
    // benchmark grabs.
    XSync(dpy_, False);
  }
  ~Server() {
    XCloseDisplay(dpy_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* dpy_ = nullptr;
};

// A function-local static starts Xvfb on first use and keeps it for every benchmark, so all cases
// share one server and its CPU counter.
Server& server() {
  static Server s;
  return s;
}

void report(benchmark::State& state, double clientMs, double serverMs, double frames) {
  // Counters are per frame; frames comes from iteration counts and must be non-zero.
  state.counters["client_cpu_ms"] = clientMs / frames;
  state.counters["server_cpu_ms"] = serverMs / frames;
  state.counters["total_cpu_ms"] = (clientMs + serverMs) / frames;
}

// The adapter: one screen capture per iteration into a 1280x720 bitmap (or 1920x1080 unscaled).
void BM_Adapter(benchmark::State& state, bool shm, int width, int height) {
  platform::x11::Options o;
  o.Display = server().Name();
  o.UseShm = shm;
  auto adapter = platform::x11::NewAdapter({"bench"}, o);
  if (!adapter) {
    state.SkipWithError(adapter.error().Text().c_str());
    return;
  }
  auto screen = (*adapter)->GetScreenSources().at(0);
  auto bmp = (*adapter)->CreateBitmap(width, height);
  core::Rect all = bmp->Image().Bounds();
  // One capture before the timed loop, so start-up work done on the first grab is not counted.
  if (!screen->Capture(*bmp, all)) state.SkipWithError("capture failed");
  // Baselines are taken after adapter setup, so only the loop's CPU is measured on both sides.
  double c0 = selfCpuMs(), s0 = processCpuMs(server().Pid());
  for (auto _ : state) {
    screen->Update();
    auto st = screen->Capture(*bmp, all);
    benchmark::DoNotOptimize(st);
  }
  report(state, selfCpuMs() - c0, processCpuMs(server().Pid()) - s0, double(state.iterations()));
}

// ffmpeg's x11grab, the same grab and scale. Two runs of different lengths cancel out the
// program's start-up.
void BM_Ffmpeg(benchmark::State& state, const std::string& scale) {
  // wait4 returns the child's rusage, which covers ffmpeg's whole life including start-up, while
  // the server delta spans the same run.
  auto run = [&](int frames, double& client, double& srv) {
    double s0 = processCpuMs(server().Pid());
    pid_t pid = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "1000",
                       "-video_size", "1920x1080", "-i", server().Name(), "-vf", scale, "-frames:v",
                       std::to_string(frames), "-f", "null", "-"},
                      -1);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    auto ms = [](timeval t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    client = ms(ru.ru_utime) + ms(ru.ru_stime);
    srv = processCpuMs(server().Pid()) - s0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  constexpr int shortRun = 20, longRun = 320;
  double client = 0, srv = 0;
  int n = 0;
  for (auto _ : state) {
    double c1, s1, c2, s2;
    // With 20 and 320 frames, subtracting the short run's CPU leaves the cost of the 300 extra
    // frames, free of start-up.
    if (!run(shortRun, c1, s1) || !run(longRun, c2, s2)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    client += c2 - c1;
    srv += s2 - s1;
    n += longRun - shortRun;
  }
  report(state, client, srv, double(n));
}

BENCHMARK_CAPTURE(BM_Adapter, shm_scaled_720p, true, 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adapter, plain_scaled_720p, false, 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adapter, shm_unscaled_1080p, true, 1920, 1080)->Unit(benchmark::kMillisecond);
// Each iteration starts ffmpeg twice, so the count is fixed at two, giving 600 measured frames per
// case.
BENCHMARK_CAPTURE(BM_Ffmpeg, x11grab_scale_default, std::string("scale=1280:720"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Ffmpeg, x11grab_scale_area, std::string("scale=1280:720:flags=area"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
