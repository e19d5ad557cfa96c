// The whole delivery path, side by side with its floor and the reference tool: a 1920x1080 Xvfb
// showing one scene, shared at 720p for a number of seconds by
//   - the agent binary, ordered through the devservice exactly as the service does, publishing
//     to nginx-rtmp;
//   - the floor (pipeline_floor): the bare grab, scale, conversion and x264 with the agent's own
//     encoder parameters and threading, written to /dev/null;
//   - ffmpeg's x11grab and libx264 with the encoder settings of the 720p preset (ultrafast,
//     stillimage, baseline, 25 fps, 10 s between keyframes, the agent's 3000 kbit/s target with a
//     6000 kbit/s cap), publishing to the same nginx-rtmp.
// Each is one column of one table. Every figure is taken over the same streaming window:
//   - CPU per published picture: the process (user + system, from /proc/<pid>/stat) plus the X
//     server's time above what the animation alone costs (the X server's share);
//   - peak memory: VmHWM of the process at the end of the window;
//   - frame pacing: p99 of |interval between grabs - 40 ms| (from the frame traces of the agent
//     and the floor; x11grab stamps its pictures with their planned times, so ffmpeg has none);
//   - capture-to-wire latency p50/p99: from the grab of a picture to the last byte of its video
//     message written (from the frame traces; ffmpeg has none);
//   - start-up: from the order's delivery (the agent: the reply to the report that carries the
//     order; ffmpeg: its launch) to the first key picture, after the sequence header, in the
//     server's recording.
// A new column is one function that starts the tool and returns its Row (see runAgent).
// Each scene gets a table of its own, on an X server of its own:
//   - moving: four windows scrolling a textured picture with a bouncing square, about 30 times
//     a second (most of the screen changes in every picture);
//   - still: the same desktop, drawn once and then left alone;
//   - typing: the still desktop where a caret blinks twice a second, a character appears about
//     seven times a second and a clock is redrawn every second.
//
//   pipeline_bench [seconds] [agent binary] [--scene moving|still|typing]... [--threadings] [--rounds N]
//                  [--paired N] [--perf DIR]
//     seconds: 20 by default; --scene picks scenes (all three by default); --threadings adds floor
//     columns for x264's frame threads, sliced threads and one thread; --perf records a perf
//     profile of each tool and of the X server during its window into DIR (figures of such a
//     run carry perf's own overhead); --rounds measures every tool N times, in turn, and shows each
//     tool's median round with every round's CPU per picture and its ratio to the floor's round;
//     --paired runs, instead of the table, the agent and the floor at the same time, each on an X
//     server of its own showing the scene, N times, and shows each round's figures of both and the
//     median of their ratios (what slows the machine during a window then slows both alike).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/mediaserver.h"
#include "support/nginx.h"
#include "support/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

// CPU milliseconds (user + system) a running process has used so far.
double processCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  if (stat.rfind(')') == std::string::npos) return 0;
  auto fields = stat.substr(stat.rfind(')') + 2);
  unsigned long utime = 0, stime = 0;
  std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The same for the X server, to the nanosecond: the sum of its threads' run times. The clock
// ticks of processCpuMs (10 ms) would weigh, over the few seconds that measure the scene's own
// cost, as much as the share of a picture being measured.
double serverCpuMs(pid_t pid) {
  double ms = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (f >> ns) ms += double(ns) / 1e6;
  }
  return ms;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 50ms) {
  auto deadline = Clock::now() + timeout;
  while (!ok()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A measured child: its output goes to files, and it is reaped with wait4 for its rusage.
class Measured {
 public:
  Measured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& out) {
    // getenv takes the first match, so the given entries go in front of the inherited ones.
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; e++) envs.emplace_back(*e);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + out);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execvpe(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(fd);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Measured() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
  Measured(const Measured&) = delete;
  Measured& operator=(const Measured&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status (128 + signal when killed), or nothing when the time ran out.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (done_) return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (wait4(pid_, &st, WNOHANG, &usage_) == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  const rusage& Usage() const { return usage_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  rusage usage_{};
};

// The X server, started here so that its CPU time can be read too.
class Xvfb {
 public:
  Xvfb() {
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                 fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten", "tcp", "-noreset"});
    auto line = proc_->ReadLine(30s);
    if (!line || line->empty()) throw std::runtime_error("Xvfb did not start: " + proc_->Stderr());
    name_ = ":" + *line;
  }
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return proc_->Pid(); }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  std::string name_;
};

enum class Scene { Moving, Still, Typing };

const char* sceneName(Scene s) {
  switch (s) {
    case Scene::Moving:
      return "moving";
    case Scene::Still:
      return "still";
    case Scene::Typing:
      return "typing";
  }
  return "";
}

// Something to share: a dark desktop with four windows of a textured picture (gradients,
// text-like blocks, some noise) and a square, from a pixmap kept in the server. The moving scene
// scrolls the windows and bounces the squares about 30 times a second; the typing scene leaves
// them still but for a caret, characters and a clock; the still scene draws them once.
class Animation {
 public:
  Animation(const std::string& display, Scene scene) : dpy_(XOpenDisplay(display.c_str())), scene_(scene) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open " + display);
    Window root = DefaultRootWindow(dpy_);
    int screen = DefaultScreen(dpy_);
    XSetWindowBackground(dpy_, root, 0x203040);
    XClearWindow(dpy_, root);
    for (int i = 0; i < 4; i++) {
      Window w =
          XCreateSimpleWindow(dpy_, root, 60 + (i % 2) * 940, 60 + (i / 2) * 500, kWinW, kWinH, 0, 0, 0);
      XMapWindow(dpy_, w);
      windows_.push_back(w);
    }
    // The texture is twice as wide as a window so that a scrolling view never runs off it.
    const int tw = 2 * kWinW, th = kWinH;
    pixmap_ = XCreatePixmap(dpy_, root, tw, th, unsigned(DefaultDepth(dpy_, screen)));
    gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
    std::vector<uint32_t> px(size_t(tw) * th);
    uint32_t seed = 12345;
    for (int y = 0; y < th; y++) {
      for (int x = 0; x < tw; x++) {
        seed = seed * 1664525u + 1013904223u;
        // The pattern repeats every window width, so the scroll wraps without a seam.
        int u = x % kWinW;
        uint32_t r = uint32_t(128 + 100 * std::sin(u * 0.011) + (seed >> 29));
        uint32_t g = uint32_t(128 + 100 * std::sin(y * 0.017 + u * 0.004));
        uint32_t b = uint32_t(128 + 100 * std::cos((u + y) * 0.007));
        bool text = (y % 24) < 14 && (u % 160) < 120 && ((u / 7 + y / 24) % 5) != 0 && ((u % 7) < 5);
        if (text) r = g = b = (seed >> 28) & 1 ? 16 : 40;
        px[size_t(y) * tw + x] = (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u);
      }
    }
    XImage* img =
        XCreateImage(dpy_, DefaultVisual(dpy_, screen), unsigned(DefaultDepth(dpy_, screen)), ZPixmap, 0,
                     reinterpret_cast<char*>(px.data()), unsigned(tw), unsigned(th), 32, 0);
    XPutImage(dpy_, pixmap_, gc_, img, 0, 0, 0, 0, unsigned(tw), unsigned(th));
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(dpy_, False);
    drawWindows(0);
    // From here on only the thread uses the connection.
    if (scene_ != Scene::Still)
      thread_ = std::thread([this] { scene_ == Scene::Moving ? loop() : typing(); });
  }
  ~Animation() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    XCloseDisplay(dpy_);
  }

 private:
  static constexpr int kWinW = 860, kWinH = 460;

  void drawWindows(int t) {
    for (size_t i = 0; i < windows_.size(); i++) {
      int off = (t * int(4 + 3 * i)) % kWinW;
      XCopyArea(dpy_, pixmap_, windows_[i], gc_, off, 0, kWinW, kWinH, 0, 0);
      int bx = std::abs((t * 9 + int(i) * 200) % (2 * (kWinW - 80)) - (kWinW - 80));
      int by = std::abs((t * 5 + int(i) * 90) % (2 * (kWinH - 80)) - (kWinH - 80));
      XSetForeground(dpy_, gc_, 0xF0C020u ^ (uint32_t(t) * 0x010203u));
      XFillRectangle(dpy_, windows_[i], gc_, bx, by, 80, 80);
    }
    XSync(dpy_, False);
  }

  void loop() {
    for (int t = 1; !stop_; t++) {
      drawWindows(t);
      std::this_thread::sleep_for(33ms);
    }
  }

  // Every 40 ms tick: a character of 7 x 14 every third tick along a line of the first window
  // with the caret after it, blinking every 480 ms; a new line (the old one wiped) when the line
  // is full; a clock of 96 x 20 in the last window redrawn every second.
  void typing() {
    const int lineX = 40, lineY = 300, chars = (kWinW - 2 * lineX) / 8;
    Window w = windows_.front(), clock = windows_.back();
    int col = 0;
    bool caret = false;
    auto restore = [&](int x, int width) {  // the window's own picture there
      XCopyArea(dpy_, pixmap_, w, gc_, x, lineY, unsigned(width), 16, x, lineY);
    };
    for (int tick = 0; !stop_; tick++) {
      if (tick % 3 == 0) {
        restore(lineX + col * 8, 2);
        if (col == chars) {
          restore(lineX, chars * 8);
          col = 0;
        }
        XSetForeground(dpy_, gc_, 0x101010u + uint32_t(tick % 7) * 0x0A0A0Au);
        XFillRectangle(dpy_, w, gc_, lineX + col * 8, lineY + 1, 7, 14);
        col++;
        caret = true;
      } else if (tick % 12 == 0) {
        caret = !caret;
      }
      if (caret) {
        XSetForeground(dpy_, gc_, 0x000000);
        XFillRectangle(dpy_, w, gc_, lineX + col * 8, lineY, 2, 16);
      } else {
        restore(lineX + col * 8, 2);
      }
      if (tick % 25 == 0) {
        XSetForeground(dpy_, gc_, 0x202020);
        XFillRectangle(dpy_, clock, gc_, kWinW - 120, 10, 96, 20);
        XSetForeground(dpy_, gc_, 0xE0E0E0);
        for (int d = 0; d < 5; d++)  // five "digits" whose shapes change with the second
          XFillRectangle(dpy_, clock, gc_, kWinW - 114 + d * 18, 13, unsigned(4 + (tick / 25 + d) % 9), 14);
      }
      XSync(dpy_, False);
      std::this_thread::sleep_for(40ms);
    }
  }

  Display* dpy_;
  Scene scene_;
  std::vector<Window> windows_;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One column of the table.
struct Row {
  std::string name;
  int status = -1;
  double windowSeconds = 0;
  double processMs = 0;  // the tool's CPU during the window
  double serverMs = 0;   // the X server's CPU during the window, above the animation's own
  int frames = 0;        // pictures out during the window
  long hwmKiB = 0;       // VmHWM at the end of the window
  std::string size;      // of the published pictures
  double fps = 0;
  double kbps = 0;
  std::optional<double> pacingP99Ms;
  std::optional<double> latencyP50Ms, latencyP99Ms;
  std::optional<double> startupSeconds;
  std::optional<double> pliToKeyMs;  // WebRTC: from a picture loss indication to the key picture
  std::string recording;             // set when only the server knows where it records
  std::string error;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(q * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::optional<double> pacingP99(const std::vector<double>& timesMs, double periodMs) {
  std::vector<double> err;
  for (size_t i = 1; i < timesMs.size(); i++) err.push_back(std::abs(timesMs[i] - timesMs[i - 1] - periodMs));
  if (err.empty()) return std::nullopt;
  return percentile(err, 0.99);
}

long vmHwmKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The frame trace of the agent and the floor (platform/frame_trace.h), read over a window of
// CLOCK_MONOTONIC (which steady_clock is on Linux).
void readTrace(const std::string& path, int64_t fromNs, int64_t toNs, double periodMs, Row& r) {
  std::ifstream f(path);
  std::string kind;
  std::unordered_map<long long, long long> grabs;  // pts -> ns
  std::vector<double> grabMs, latency;
  double bytes = 0;
  long long firstWire = -1, lastWire = -1;
  while (f >> kind) {
    long long pts = 0, ns = 0;
    f >> pts >> ns;
    if (kind == "grab") {
      grabs[pts] = ns;
      if (ns >= fromNs && ns <= toNs) grabMs.push_back(double(ns) / 1e6);
    } else if (kind == "wire") {
      long long size = 0;
      int key = 0;
      f >> size >> key;
      if (ns < fromNs || ns > toNs) continue;
      r.frames++;
      bytes += double(size);
      if (firstWire < 0) firstWire = ns;
      lastWire = ns;
      if (auto g = grabs.find(pts); g != grabs.end()) latency.push_back(double(ns - g->second) / 1e6);
    } else {
      std::getline(f, kind);
    }
  }
  r.pacingP99Ms = pacingP99(grabMs, periodMs);
  if (!latency.empty()) {
    r.latencyP50Ms = percentile(latency, 0.5);
    r.latencyP99Ms = percentile(latency, 0.99);
  }
  if (r.frames > 1) r.fps = double(r.frames - 1) / (double(lastWire - firstWire) / 1e9);
  if (r.windowSeconds > 0) r.kbps = bytes * 8 / 1000 / r.windowSeconds;
}

// Whether the FLV recording holds a picture a player can decode: the AVC sequence header, then
// a key picture. Only whole tags are read; nginx appends them as they arrive.
bool decodable(const std::string& flv) {
  std::ifstream f(flv, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  constexpr size_t kHeader = 9 + 4, kTagHeader = 11;
  constexpr int kVideo = 9, kAvc = 7, kKey = 1, kSequenceHeader = 0, kNalus = 1;
  bool sequence = false;
  for (size_t at = kHeader; at + kTagHeader <= b.size();) {
    auto u8 = [&](size_t i) { return size_t(uint8_t(b[i])); };
    size_t size = u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
    if (at + kTagHeader + size + 4 > b.size()) break;
    if (u8(at) == kVideo && size >= 2) {
      size_t d = at + kTagHeader;
      bool avc = (u8(d) & 0x0f) == kAvc;
      if (avc && u8(d + 1) == kSequenceHeader) sequence = true;
      if (avc && sequence && u8(d + 1) == kNalus && (u8(d) >> 4) == kKey) return true;
    }
    at += kTagHeader + size + 4;
  }
  return false;
}

// What the recording holds: the pictures' size; and, for a tool without a trace, the count, rate
// and bitrate over the window from the packets' time stamps and sizes.
void probe(const std::string& flv, bool traced, Row& r) {
  {
    testsupport::Process p({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", flv});
    auto line = p.ReadLine(120s);
    p.Wait(120s);
    int w = 0, h = 0;
    if (!line || std::sscanf(line->c_str(), "%d,%d", &w, &h) != 2) {
      r.error = "ffprobe could not read " + flv;
      return;
    }
    r.size = fmt::format("{}x{}", w, h);
  }
  if (traced) return;
  testsupport::Process p({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size", "-of", "csv=p=0", flv});
  std::vector<std::pair<double, double>> packets;
  while (auto line = p.ReadLine(120s)) {
    double t = 0, size = 0;
    if (std::sscanf(line->c_str(), "%lf,%lf", &t, &size) == 2) packets.emplace_back(t, size);
  }
  p.Wait(10s);
  if (packets.size() < 2) return;
  std::sort(packets.begin(), packets.end());
  // The window began with the first picture at the server.
  std::vector<double> times;
  double bytes = 0;
  for (auto& [t, size] : packets) {
    if (t - packets.front().first >= r.windowSeconds) break;
    times.push_back(t * 1000);
    bytes += size;
  }
  r.frames = int(times.size());
  if (times.size() > 1) r.fps = double(times.size() - 1) * 1000 / (times.back() - times.front());
  r.kbps = bytes * 8 / 1000 / r.windowSeconds;
  // No pacing from these: x11grab stamps each picture with its planned time, not the grab's.
}

// What every column shares: the screen, the servers, the baseline of the X server.
struct Bench {
  Xvfb& x;
  testsupport::NginxRtmp& rtmp;
  testsupport::DevService& svc;
  testsupport::TempDir& dir;
  int seconds = 20;
  double xIdleMsPerS = 0;
  std::string perfDir;
  double periodMs = 40;
  std::string scene;  // names the scene's files, recordings and profiles
};

// How a column's tool is run.
struct Tool {
  std::string name;
  // Starts the tool; sets `order` to the moment the tool was asked for the stream. Null when it
  // did not start (the reason goes in the row's error).
  std::function<std::unique_ptr<Measured>(Clock::time_point& order)> start;
  std::function<void(Measured&)> stop;
  std::function<std::string()> diagnostics;
  std::string recording;  // the server's recording, empty when the tool publishes nowhere
  std::string trace;      // the frame trace, empty when the tool writes none
  // The server holds a decodable picture; by default the FLV recording is looked at.
  std::function<bool()> published;
  // Measures after the window, before the tool stops.
  std::function<void(Row&)> afterWindow;
};

bool traceHasWire(const std::string& path) {
  return testsupport::ReadFile(path).find("wire ") != std::string::npos;
}

// A column's tool while it is measured.
struct Run {
  Row r;
  std::unique_ptr<Measured> proc;
  double c0 = 0, x0 = 0;
  Clock::time_point s0, s1;
  std::vector<std::unique_ptr<testsupport::Process>> perf;
};

// Starts the tool and waits for its first picture out, where the window starts: at the server
// or, without one, in the trace. False, with the reason in the row, when nothing came out.
bool begin(const Tool& t, Run& run) {
  Row& r = run.r;
  r.name = t.name;
  Clock::time_point order;
  // A recording or trace of an earlier round would start the window before this one publishes.
  std::error_code ec;
  if (!t.recording.empty()) std::filesystem::remove(t.recording, ec);
  if (!t.trace.empty()) std::filesystem::remove(t.trace, ec);
  run.proc = t.start(order);
  if (!run.proc) {
    r.error = t.diagnostics();
    return false;
  }
  bool out = eventually(
      [&] {
        if (t.published) {
          if (!t.published()) return false;
        } else {
          if (t.recording.empty()) return traceHasWire(t.trace);
          if (!std::filesystem::exists(t.recording) || !decodable(t.recording)) return false;
        }
        if (!r.startupSeconds) r.startupSeconds = std::chrono::duration<double>(Clock::now() - order).count();
        return true;
      },
      60s, 5ms);
  if (!out) {
    r.error = "nothing was published; " + t.diagnostics();
    return false;
  }
  if (t.recording.empty() && !t.published) r.startupSeconds.reset();
  return true;
}

void openWindow(Bench& b, const Tool& t, Run& run) {
  run.c0 = processCpuMs(run.proc->Pid());
  run.x0 = serverCpuMs(b.x.Pid());
  run.s0 = Clock::now();
  if (b.perfDir.empty()) return;
  for (auto [pid, file] : {std::pair{run.proc->Pid(), b.scene + "-" + t.name},
                           std::pair{b.x.Pid(), b.scene + "-" + t.name + "-xvfb"}}) {
    run.perf.push_back(std::make_unique<testsupport::Process>(std::vector<std::string>{
        "perf", "record", "-F", "999", "-g", "-p", std::to_string(pid), "-o",
        b.perfDir + "/" + file + ".data", "--", "sleep", std::to_string(b.seconds)}));
  }
}

void closeWindow(Bench& b, Run& run) {
  Row& r = run.r;
  run.s1 = Clock::now();
  r.windowSeconds = std::chrono::duration<double>(run.s1 - run.s0).count();
  r.processMs = processCpuMs(run.proc->Pid()) - run.c0;
  r.serverMs = serverCpuMs(b.x.Pid()) - run.x0 - b.xIdleMsPerS * r.windowSeconds;
  r.hwmKiB = vmHwmKiB(run.proc->Pid());
}

// Stops the tool, then reads its trace and the server's recording over the window.
Row finish(Bench& b, const Tool& t, Run& run) {
  Row& r = run.r;
  for (auto& p : run.perf) p->Wait(30s);
  if (t.afterWindow) t.afterWindow(r);
  t.stop(*run.proc);
  auto st = run.proc->Wait(30s);
  if (!st) {
    r.error = "did not stop within 30 s; " + t.diagnostics();
    return r;
  }
  r.status = *st;
  auto ns = [](Clock::time_point tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  if (!t.trace.empty()) readTrace(t.trace, ns(run.s0), ns(run.s1), b.periodMs, r);
  if (!t.recording.empty() || !r.recording.empty()) {
    std::this_thread::sleep_for(500ms);  // nginx closes the recording when the publisher leaves
    probe(r.recording.empty() ? t.recording : r.recording, !t.trace.empty(), r);
  } else {
    r.size = "1280x720";  // the floor encodes the 720p preset's size
  }
  return r;
}

Row measure(Bench& b, const Tool& t) {
  Run run;
  if (!begin(t, run)) return run.r;
  openWindow(b, t, run);
  std::this_thread::sleep_for(std::chrono::seconds(b.seconds));
  closeWindow(b, run);
  return finish(b, t, run);
}

// Two tools over the same window, each on an X server of its own showing the same scene:
// whatever slows the machine during the window (a virtual machine's neighbours, its clock)
// slows both, so their ratio holds where figures of windows taken one after the other drift.
std::pair<Row, Row> measurePair(Bench& ba, const Tool& a, Bench& bb, const Tool& tb) {
  Run ra, rb;
  if (!begin(a, ra) || !begin(tb, rb)) return {ra.r, rb.r};
  openWindow(ba, a, ra);
  openWindow(bb, tb, rb);
  std::this_thread::sleep_for(std::chrono::seconds(ba.seconds));
  closeWindow(ba, ra);
  closeWindow(bb, rb);
  return {finish(ba, a, ra), finish(bb, tb, rb)};
}

std::string tail(const std::string& path, size_t n = 1500) {
  std::string s = testsupport::ReadFile(path);
  return s.size() > n ? "..." + s.substr(s.size() - n) : s;
}

// The agent: started with a link to the devservice, which then orders a 720p share of the first
// screen and, at the end, pushes a stop.
// With `media`, the order is a WebRTC share to that test media server.
Tool agentTool(Bench& b, const std::string& agentBinary, testsupport::MediaServer* media = nullptr) {
  // Each column runs its own copy, so that each has a log of its own.
  std::string name = media ? "agent webrtc" : "agent";
  std::string home = b.dir.Path() + "/" + b.scene + "-" + (media ? "webrtc" : "rtmp");
  std::filesystem::create_directories(home);
  std::string exe = home + "/vostrel-screensharing";
  std::filesystem::create_symlink(std::filesystem::absolute(agentBinary), exe);
  std::string log = home + "/vostrel-screensharing.log";
  auto push = [&b](const std::string& msg) {
    return eventually(
        [&] {
          return b.svc.Control("POST", "/_control/eio/push",
                               {{"channel", "test"}, {"messages", {msg}}})["delivered"] > 0;
        },
        30s);
  };
  Tool t;
  t.name = name;
  std::string stream = "agent-" + b.scene;
  t.recording = media ? "" : b.rtmp.Recording(stream);
  t.trace = home + "/agent.trace";
  std::string out = home + "/agent.out";
  // The media server's sessions before this run's: those of earlier rounds and scenes.
  auto sessionsBefore = std::make_shared<size_t>(0);
  t.start = [&b, exe, push, media, home, out, stream, sessionsBefore,
             trace = t.trace](Clock::time_point& order) -> std::unique_ptr<Measured> {
    if (media) *sessionsBefore = media->Sessions().size();
    size_t reports = b.svc.Requests().size();
    std::vector<std::string> env = {"DISPLAY=" + b.x.Name(), "XDG_RUNTIME_DIR=" + home,
                                    "VOSTREL_FRAME_TRACE=" + trace};
    if (media) env.push_back(media->CaEnv());
    // The first report of this run gets the devservice's own session, without an order.
    b.svc.Control("POST", "/_control/default", nlohmann::json::object());
    auto p = std::make_unique<Measured>(
        std::vector<std::string>{exe, b.svc.Url("/api/session", "bench.localhost")}, env, out);
    if (!eventually([&] { return b.svc.Requests().size() > reports; }, 30s)) return nullptr;
    auto report = nlohmann::json::parse(b.svc.Requests()[reports]["body"].get<std::string>());
    std::string screen = report["sources"][0]["id"];
    nlohmann::json msg = {{"rtmpUrl", b.rtmp.Url()}, {"streamName", stream}, {"sourceId", screen},
                          {"status", "request"},     {"quality", "720"},     {"showCursor", true},
                          {"showCursorArea", true}};
    if (media) {
      msg["streamMode"] = "webrtc";
      msg["rtcHost"] = media->Host();
      msg["eventSessionId"] = 1;
    }
    size_t before = b.svc.Requests().size();
    b.svc.SetDefaultReply(200, nlohmann::json{{"messageServerUrl", b.svc.Url("")},
                                              {"messageChannel", "test"},
                                              {"uploadUrl", b.svc.Url("/upload/sprite.jpg")},
                                              {"message", msg}}
                                   .dump());
    // The devservice's first session opened the channel "test"; a message there makes the agent
    // report now, and that report's reply carries the order.
    if (!push(R"({"key":"refresh"})")) return nullptr;
    if (!eventually([&] { return b.svc.Requests().size() > before; }, 30s, 2ms)) return nullptr;
    order = Clock::now();
    return p;
  };
  t.stop = [push](Measured&) { push(R"({"key":"bench","data":{"status":"stop"}})"); };
  t.diagnostics = [log, out] { return "the agent's log: " + tail(log) + tail(out); };
  if (media) {
    // The media server counts a key picture once its first IDR slice is decrypted; only a
    // session of this run counts.
    t.published = [media, sessionsBefore] {
      auto s = media->Sessions();
      return s.size() > *sessionsBefore && s.back()["keyframes"] >= 1;
    };
    t.afterWindow = [media](Row& r) {
      auto sessions = media->Sessions();
      if (sessions.empty()) return;
      r.recording = sessions.back()["recording"];
      if (media->Control("POST", "/control/pli")["sent"] != 1) return;
      if (eventually([&] { return media->Sessions().back()["keyframes_since_request"] >= 1; }, 30s))
        r.pliToKeyMs = media->Sessions().back()["request_to_keyframe_ms"].get<double>();
    };
  }
  return t;
}

// The floor, with the agent's threading or the one named.
Tool floorTool(Bench& b, const std::string& threading) {
  Tool t;
  t.name = threading.empty() ? "floor" : "floor " + threading;
  t.trace = b.dir.Path() + "/" + b.scene + "-floor-" + threading + ".trace";
  std::string out = b.dir.Path() + "/" + b.scene + "-floor-" + threading + ".out";
  t.start = [&b, threading, trace = t.trace, out](Clock::time_point& order) {
    order = Clock::now();
    return std::make_unique<Measured>(std::vector<std::string>{FLOOR_BINARY, b.x.Name(), trace, "3600",
                                                               threading.empty() ? "agent" : threading},
                                      std::vector<std::string>{}, out);
  };
  t.stop = [](Measured& p) { p.Signal(SIGTERM); };
  t.diagnostics = [out] { return "the floor: " + tail(out); };
  return t;
}

// ffmpeg: the same grab, scale and encoder settings, to the same server. x11grab gives BGR0,
// which libx264 would encode as 4:4:4 (not in the baseline profile); the agent encodes 4:2:0, so
// ffmpeg converts in the same scaling pass.
Tool ffmpegTool(Bench& b) {
  Tool t;
  t.name = "ffmpeg";
  std::string stream = "ref-" + b.scene;
  t.recording = b.rtmp.Recording(stream);
  std::string out = b.dir.Path() + "/" + b.scene + "-ffmpeg.out";
  t.start = [&b, out, stream](Clock::time_point& order) {
    order = Clock::now();
    return std::make_unique<Measured>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
                                 "25", "-video_size", fmt::format("{}x{}", kWidth, kHeight), "-i", b.x.Name(),
                                 "-vf", "scale=1280:720", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-tune", "stillimage", "-profile:v", "baseline", "-g", "250",
                                 // The agent's x264 rate control for the 720p preset: twice its bitrate as
                                 // the target, four times as the VBV cap.
                                 "-b:v", "3000k", "-maxrate", "6000k", "-bufsize", "6000k", "-f", "flv",
                                 b.rtmp.Url() + "/" + stream},
        std::vector<std::string>{}, out);
  };
  t.stop = [](Measured& p) { p.Signal(SIGINT); };  // ffmpeg finishes the stream on SIGINT
  t.diagnostics = [out] { return "ffmpeg: " + tail(out); };
  return t;
}

void printTable(const Bench& b, const std::vector<Row>& rows) {
  std::printf(
      "\n%s scene: %dx%d screen -> 1280x720 H.264, %d s window each; the X server idles at %.1f ms/s\n\n",
      b.scene.c_str(), kWidth, kHeight, b.seconds, b.xIdleMsPerS);
  auto line = [&](const char* label, const std::function<std::string(const Row&)>& value) {
    std::printf("%-40s", label);
    for (auto& r : rows) std::printf(" %14s", value(r).c_str());
    std::printf("\n");
  };
  auto opt = [](const std::optional<double>& v, const char* f = "{:.1f}") {
    return v ? fmt::format(fmt::runtime(f), *v) : std::string("-");
  };
  auto per = [](double v, int n) { return n > 0 ? fmt::format("{:.2f}", v / n) : std::string("-"); };
  line("", [](const Row& r) { return r.name; });
  line("pictures out in the window", [](const Row& r) { return std::to_string(r.frames); });
  line("picture size", [](const Row& r) { return r.size; });
  line("pictures per second", [](const Row& r) { return fmt::format("{:.1f}", r.fps); });
  line("bitrate kbit/s", [](const Row& r) { return fmt::format("{:.0f}", r.kbps); });
  line("CPU ms/picture, process + X server",
       [&](const Row& r) { return per(r.processMs + r.serverMs, r.frames); });
  line("  of which the process", [&](const Row& r) { return per(r.processMs, r.frames); });
  line("  of which the X server", [&](const Row& r) { return per(r.serverMs, r.frames); });
  line("peak memory MiB (VmHWM)",
       [](const Row& r) { return fmt::format("{:.1f}", double(r.hwmKiB) / 1024); });
  line("pacing: p99 |interval - 40 ms|, ms", [&](const Row& r) { return opt(r.pacingP99Ms); });
  line("capture to wire p50, ms", [&](const Row& r) { return opt(r.latencyP50Ms); });
  line("capture to wire p99, ms", [&](const Row& r) { return opt(r.latencyP99Ms); });
  line("order to first decodable picture, s", [&](const Row& r) { return opt(r.startupSeconds, "{:.2f}"); });
  line("picture loss to key picture, ms", [&](const Row& r) { return opt(r.pliToKeyMs, "{:.0f}"); });
  line("exit status", [](const Row& r) { return std::to_string(r.status); });
  std::printf(
      "\n(ffmpeg ends with status 255 when stopped with SIGINT and writes no frame trace; its start-up\n"
      "counts from its launch. The floor writes to /dev/null and has no order to wait for.)\n");
}

// --paired: the agent and the floor at once, each on an X server of its own showing the scene,
// `rounds` times; each round's CPU per picture (process + X server, and the process alone) and
// the median of the rounds' ratios.
int runPaired(Bench& b, Scene scene, const std::string& agentBinary, int rounds) {
  Xvfb x2;
  Animation picture2(x2.Name(), scene);
  Bench b2{x2, b.rtmp, b.svc, b.dir, b.seconds, 0, b.perfDir, b.periodMs, b.scene};
  // Both X servers' own cost of the scene, while both draw it.
  std::this_thread::sleep_for(1s);
  double i0 = serverCpuMs(b.x.Pid()), j0 = serverCpuMs(x2.Pid());
  std::this_thread::sleep_for(5s);
  b.xIdleMsPerS = (serverCpuMs(b.x.Pid()) - i0) / 5;
  b2.xIdleMsPerS = (serverCpuMs(x2.Pid()) - j0) / 5;
  Tool agent = agentTool(b, agentBinary), floor = floorTool(b2, "");
  auto cpu = [](const Row& r, bool server) {
    return r.frames > 0 ? (r.processMs + (server ? r.serverMs : 0)) / r.frames : 0.0;
  };
  std::vector<double> ratios, processRatios;
  std::printf(
      "\n%s scene, paired: the agent (display %s, whose X server spends %.1f ms/s on the scene) and\n"
      "the floor (display %s, %.1f ms/s) at once, %d s windows; CPU ms/picture\n",
      b.scene.c_str(), b.x.Name().c_str(), b.xIdleMsPerS, x2.Name().c_str(), b2.xIdleMsPerS, b.seconds);
  std::printf("  %-6s %22s %22s %18s\n", "round", "agent (process)", "floor (process)", "ratio (process)");
  int rc = 0;
  for (int round = 0; round < rounds; round++) {
    auto [a, f] = measurePair(b, agent, b2, floor);
    for (const Row* r : {&a, &f}) {
      if (!r->error.empty()) {
        std::printf("\n%s: %s\n", r->name.c_str(), r->error.c_str());
        rc = 1;
      }
    }
    if (cpu(f, true) <= 0 || cpu(f, false) <= 0) continue;
    ratios.push_back(cpu(a, true) / cpu(f, true));
    processRatios.push_back(cpu(a, false) / cpu(f, false));
    std::printf("  %-6d %13.2f (%5.2f) %14.2f (%5.2f) %10.3f (%5.3f)   pictures %d, %d\n", round + 1,
                cpu(a, true), cpu(a, false), cpu(f, true), cpu(f, false), ratios.back(), processRatios.back(),
                a.frames, f.frames);
    std::fflush(stdout);
  }
  if (!ratios.empty())
    std::printf("  median ratio of %zu rounds: %.3f (the process alone %.3f)\n", ratios.size(),
                percentile(ratios, 0.5), percentile(processRatios, 0.5));
  std::fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::string agentBinary = AGENT_BINARY, perfDir;
  bool threadings = false;
  int rounds = 1;
  int paired = 0;
  std::vector<Scene> scenes;
  std::vector<std::string> positional;
  bool usage = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--threadings") {
      threadings = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      usage = usage || rounds < 1;
    } else if (a == "--paired" && i + 1 < argc) {
      paired = std::atoi(argv[++i]);
      usage = usage || paired < 1;
    } else if (a == "--perf" && i + 1 < argc) {
      perfDir = std::filesystem::absolute(argv[++i]);
    } else if (a == "--scene" && i + 1 < argc) {
      std::string name = argv[++i];
      bool known = false;
      for (Scene sc : {Scene::Moving, Scene::Still, Scene::Typing}) {
        if (name == sceneName(sc)) {
          scenes.push_back(sc);
          known = true;
        }
      }
      usage = usage || !known;
    } else {
      positional.push_back(a);
    }
  }
  if (scenes.empty()) scenes = {Scene::Moving, Scene::Still, Scene::Typing};
  if (!positional.empty()) seconds = std::atoi(positional[0].c_str());
  if (positional.size() > 1) agentBinary = positional[1];
  if (usage || seconds <= 0 || positional.size() > 2) {
    std::fprintf(
        stderr,
        "usage: %s [seconds] [agent binary] [--scene moving|still|typing]... [--threadings] [--rounds N]\n"
        "       [--paired N] [--perf DIR]\n",
        argv[0]);
    return 2;
  }
  setenv("VOSTREL_SOURCE_DIR", VOSTREL_SOURCE_DIR, 0);  // where testsupport finds the devservice
  std::signal(SIGPIPE, SIG_IGN);

  try {
    testsupport::NginxRtmp rtmp;
    testsupport::DevService svc;
    testsupport::TempDir dir;
    testsupport::MediaServer media;
    int rc = 0;
    for (Scene scene : scenes) {
      Xvfb x;
      Animation picture(x.Name(), scene);
      Bench b{x, rtmp, svc, dir, seconds, 0, perfDir, 40, sceneName(scene)};

      // What the X server spends on the scene alone, to take out of every column.
      std::this_thread::sleep_for(1s);
      double i0 = serverCpuMs(x.Pid());
      std::this_thread::sleep_for(5s);
      b.xIdleMsPerS = (serverCpuMs(x.Pid()) - i0) / 5;
      std::printf("display %s (%dx%d), %s scene; the X server spends %.1f ms/s on the scene\n",
                  x.Name().c_str(), kWidth, kHeight, b.scene.c_str(), b.xIdleMsPerS);
      std::fflush(stdout);

      if (paired > 0) {
        rc |= runPaired(b, scene, agentBinary, paired);
        continue;
      }

      std::vector<Tool> tools{agentTool(b, agentBinary), agentTool(b, agentBinary, &media), floorTool(b, "")};
      if (threadings)
        for (const char* t : {"frame", "sliced", "single"}) tools.push_back(floorTool(b, t));
      tools.push_back(ffmpegTool(b));
      // Each round measures every tool once, the next round starting one tool later; the table
      // shows each tool's median round by CPU per picture. A virtual machine's speed drifts by
      // more than the few per cent between the agent and the floor over a minute or two.
      std::vector<std::vector<Row>> runs(tools.size());
      for (int round = 0; round < rounds; round++)
        for (size_t k = 0; k < tools.size(); k++) {
          size_t i = (k + size_t(round)) % tools.size();
          runs[i].push_back(measure(b, tools[i]));
        }
      auto cpu = [](const Row& r) { return r.frames > 0 ? (r.processMs + r.serverMs) / r.frames : 0.0; };
      std::vector<Row> rows;
      for (auto& rs : runs) {
        std::vector<Row> sorted = rs;
        std::sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& c) { return cpu(a) < cpu(c); });
        rows.push_back(sorted[sorted.size() / 2]);
      }

      printTable(b, rows);
      if (rounds > 1) {
        std::printf("\n%d rounds; CPU ms/picture, process + X server, of each round:\n", rounds);
        const size_t floorAt = 2;  // the floor's column
        for (size_t i = 0; i < runs.size(); i++) {
          std::printf("  %-14s", runs[i].front().name.c_str());
          for (auto& r : runs[i]) std::printf(" %6.2f", cpu(r));
          if (i != floorAt) {
            std::vector<double> ratios;
            for (size_t k = 0; k < runs[i].size(); k++)
              if (cpu(runs[floorAt][k]) > 0) ratios.push_back(cpu(runs[i][k]) / cpu(runs[floorAt][k]));
            std::printf("   x the floor of the same round: median %.3f", percentile(ratios, 0.5));
          }
          std::printf("\n");
        }
      }
      for (auto& rs : runs) {
        for (auto& r : rs) {
          if (!r.error.empty()) {
            std::printf("\n%s: %s\n", r.name.c_str(), r.error.c_str());
            rc = 1;
          }
        }
      }
      std::fflush(stdout);
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
    return 1;
  }
}
