// The whole delivery path, side by side with the reference tools: a 1920x1080 Xvfb with a moving
// picture, shared at 720p for a number of seconds by (a) the agent binary, ordered through the
// devservice exactly as the service does, and (b) ffmpeg's x11grab and libx264 with the
// encoder settings of the 720p preset (ultrafast, stillimage, baseline, 25 fps, 10 s between
// keyframes, the agent's 3000 kbit/s target with a 6000 kbit/s cap), both publishing to the same nginx-rtmp. For each: CPU time per
// published frame (user + system of the process, from wait4), peak memory (ru_maxrss), frames
// per second and bitrate in the recording, and the X server's CPU above what the animation
// alone costs. The agent's own rate control aims at twice the preset's bitrate and steps it
// with the connection (src/encoder, src/platform/bitrate), so the bitrate row tells how much
// the two encoders actually produced.
//
//   pipeline_bench [seconds] [agent binary]        seconds: 20 by default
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
#include <vector>

#include <fmt/format.h>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/nginx.h"
#include "support/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

double ms(timeval t) {
  return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0;
}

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

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ok()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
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

// Something to share that changes every frame: a dark desktop with four windows scrolling a
// textured picture (gradients, text-like blocks, some noise) and a bouncing square, redrawn
// about 30 times a second from a pixmap kept in the server.
class Animation {
 public:
  explicit Animation(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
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
    // From here on only the thread uses the connection.
    thread_ = std::thread([this] { loop(); });
  }
  ~Animation() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }

 private:
  static constexpr int kWinW = 860, kWinH = 460;

  void loop() {
    int t = 0;
    while (!stop_) {
      for (size_t i = 0; i < windows_.size(); i++) {
        int off = (t * int(4 + 3 * i)) % kWinW;
        XCopyArea(dpy_, pixmap_, windows_[i], gc_, off, 0, kWinW, kWinH, 0, 0);
        int bx = std::abs((t * 9 + int(i) * 200) % (2 * (kWinW - 80)) - (kWinW - 80));
        int by = std::abs((t * 5 + int(i) * 90) % (2 * (kWinH - 80)) - (kWinH - 80));
        XSetForeground(dpy_, gc_, 0xF0C020u ^ (uint32_t(t) * 0x010203u));
        XFillRectangle(dpy_, windows_[i], gc_, bx, by, 80, 80);
      }
      XSync(dpy_, False);
      t++;
      std::this_thread::sleep_for(33ms);
    }
  }

  Display* dpy_;
  std::vector<Window> windows_;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  std::string name;
  int status = -1;
  double cpuMs = 0;        // the whole process, start to exit
  double streamCpuMs = 0;  // from the first published picture to the stop
  int streamFrames = 0;    // pictures published in that window
  long maxRssKiB = 0;
  int frames = 0;  // decoded from the recording
  std::string size;
  double spanSeconds = 0;  // first to last picture time stamp in the recording
  double kbps = 0;
  double serverMs = 0;  // the X server's CPU during the run, above the animation's own
  std::string error;
};

// What the recording holds: decoded pictures and their size, and the packets' time stamps and sizes.
void probe(const std::string& flv, double windowSeconds, Result& r) {
  {
    testsupport::Process p({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", flv});
    auto line = p.ReadLine(120s);
    p.Wait(120s);
    int w = 0, h = 0;
    if (!line || std::sscanf(line->c_str(), "%d,%d,%d", &w, &h, &r.frames) != 3) {
      r.error = "ffprobe could not read " + flv;
      return;
    }
    r.size = fmt::format("{}x{}", w, h);
  }
  testsupport::Process p({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,size", "-of", "csv=p=0", flv});
  std::vector<double> pts;
  double bytes = 0;
  while (auto line = p.ReadLine(120s)) {
    double t = 0, size = 0;
    if (std::sscanf(line->c_str(), "%lf,%lf", &t, &size) == 2) {
      pts.push_back(t);
      bytes += size;
    }
  }
  p.Wait(10s);
  if (pts.size() < 2) return;
  std::sort(pts.begin(), pts.end());
  r.spanSeconds = pts.back() - pts.front();
  r.kbps = bytes * 8 / 1000 / r.spanSeconds;
  r.streamFrames =
      int(std::count_if(pts.begin(), pts.end(), [&](double t) { return t - pts.front() < windowSeconds; }));
}

// Runs one side: `start` launches the process, `stop` ends it in order. The clock starts when
// nginx opens the recording, i.e. when the first picture arrives.
Result measure(const std::string& name, const std::string& recording, int seconds, pid_t xserver,
               double xserverIdleMsPerS, const std::function<std::unique_ptr<Measured>()>& start,
               const std::function<void(Measured&)>& stop, const std::function<std::string()>& diagnostics) {
  Result r;
  r.name = name;
  double x0 = processCpuMs(xserver);
  auto t0 = Clock::now();
  auto proc = start();
  if (!proc) {
    r.error = diagnostics();
    return r;
  }
  if (!eventually(
          [&] { return std::filesystem::exists(recording) && std::filesystem::file_size(recording) > 0; },
          60s)) {
    r.error = "nothing was published; " + diagnostics();
    return r;
  }
  double c0 = processCpuMs(proc->Pid());
  auto s0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double window = std::chrono::duration<double>(Clock::now() - s0).count();
  r.streamCpuMs = processCpuMs(proc->Pid()) - c0;
  stop(*proc);
  auto st = proc->Wait(30s);
  if (!st) {
    r.error = "did not stop within 30 s; " + diagnostics();
    return r;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  r.serverMs = processCpuMs(xserver) - x0 - xserverIdleMsPerS * elapsed;
  r.status = *st;
  r.cpuMs = ms(proc->Usage().ru_utime) + ms(proc->Usage().ru_stime);
  r.maxRssKiB = proc->Usage().ru_maxrss;
  std::this_thread::sleep_for(500ms);  // nginx closes the recording when the publisher leaves
  probe(recording, window, r);
  return r;
}

std::string tail(const std::string& path, size_t n = 1500) {
  std::string s = testsupport::ReadFile(path);
  return s.size() > n ? "..." + s.substr(s.size() - n) : s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string agentBinary = argc > 2 ? argv[2] : AGENT_BINARY;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [agent binary]\n", argv[0]);
    return 2;
  }
  setenv("VOSTREL_SOURCE_DIR", VOSTREL_SOURCE_DIR, 0);  // where testsupport finds the devservice
  std::signal(SIGPIPE, SIG_IGN);

  try {
    Xvfb x;
    Animation picture(x.Name());
    testsupport::NginxRtmp rtmp;
    testsupport::DevService svc;
    testsupport::TempDir dir;

    // What the X server spends on the animation alone, to take out of both runs.
    std::this_thread::sleep_for(1s);
    double i0 = processCpuMs(x.Pid());
    std::this_thread::sleep_for(5s);
    double idleMsPerS = (processCpuMs(x.Pid()) - i0) / 5;
    std::printf("display %s (%dx%d) animated; the X server spends %.1f ms/s on the animation\n",
                x.Name().c_str(), kWidth, kHeight, idleMsPerS);
    std::fflush(stdout);

    // (a) The agent: started with a link to the devservice, which then orders a 720p share of
    // the first screen and, at the end, pushes a stop.
    std::string exe = dir.Path() + "/vostrel-screensharing";
    std::filesystem::create_symlink(std::filesystem::absolute(agentBinary), exe);
    std::string agentLog = dir.Path() + "/vostrel-screensharing.log";
    auto push = [&](const std::string& msg) {
      return eventually(
          [&] {
            return svc.Control("POST", "/_control/eio/push",
                               {{"channel", "test"}, {"messages", {msg}}})["delivered"] > 0;
          },
          30s);
    };
    Result agent = measure(
        "agent", rtmp.Recording("agent"), seconds, x.Pid(), idleMsPerS,
        [&]() -> std::unique_ptr<Measured> {
          auto p = std::make_unique<Measured>(
              std::vector<std::string>{exe, svc.Url("/api/session", "bench.localhost")},
              std::vector<std::string>{"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + dir.Path()},
              dir.Path() + "/agent.out");
          if (!eventually([&] { return !svc.Requests().empty(); }, 30s)) return nullptr;
          auto report = nlohmann::json::parse(svc.Requests()[0]["body"].get<std::string>());
          std::string screen = report["sources"][0]["id"];
          nlohmann::json order = {{"rtmpUrl", rtmp.Url()}, {"streamName", "agent"}, {"sourceId", screen},
                                  {"status", "request"},   {"quality", "720"},      {"showCursor", true},
                                  {"showCursorArea", true}};
          svc.SetDefaultReply(200, nlohmann::json{{"messageServerUrl", svc.Url("")},
                                                  {"messageChannel", "test"},
                                                  {"uploadUrl", svc.Url("/upload/sprite.jpg")},
                                                  {"message", order}}
                                       .dump());
          // The devservice's first session opened the channel "test"; a message there makes the
          // agent report now, and that report gets the order.
          if (!push(R"({"key":"refresh"})")) return nullptr;
          return p;
        },
        [&](Measured&) { push(R"({"key":"bench","data":{"status":"stop"}})"); },
        [&] { return "the agent's log: " + tail(agentLog) + tail(dir.Path() + "/agent.out"); });

    // (b) ffmpeg: the same grab, scale and encoder settings, to the same server. x11grab gives
    // BGR0, which libx264 would encode as 4:4:4 (not in the baseline profile); the agent encodes
    // 4:2:0, so ffmpeg converts in the same scaling pass.
    std::string ffmpegOut = dir.Path() + "/ffmpeg.out";
    Result ref = measure(
        "ffmpeg", rtmp.Recording("ref"), seconds, x.Pid(), idleMsPerS,
        [&] {
          return std::make_unique<Measured>(std::vector<std::string>{"ffmpeg",
                                                                     "-nostdin",
                                                                     "-loglevel",
                                                                     "error",
                                                                     "-f",
                                                                     "x11grab",
                                                                     "-framerate",
                                                                     "25",
                                                                     "-video_size",
                                                                     fmt::format("{}x{}", kWidth, kHeight),
                                                                     "-i",
                                                                     x.Name(),
                                                                     "-vf",
                                                                     "scale=1280:720",
                                                                     "-pix_fmt",
                                                                     "yuv420p",
                                                                     "-c:v",
                                                                     "libx264",
                                                                     "-preset",
                                                                     "ultrafast",
                                                                     "-tune",
                                                                     "stillimage",
                                                                     "-profile:v",
                                                                     "baseline",
                                                                     "-g",
                                                                     "250",
                                                                     // The agent's x264 rate control for the
                                                                     // 720p preset: twice its bitrate as the
                                                                     // target, four times as the VBV cap.
                                                                     "-b:v",
                                                                     "3000k",
                                                                     "-maxrate",
                                                                     "6000k",
                                                                     "-bufsize",
                                                                     "6000k",
                                                                     "-f",
                                                                     "flv",
                                                                     rtmp.Url() + "/ref"},
                                            std::vector<std::string>{}, ffmpegOut);
        },
        [](Measured& p) { p.Signal(SIGINT); },  // ffmpeg finishes the stream on SIGINT
        [&] { return "ffmpeg: " + tail(ffmpegOut); });

    std::printf("\n1920x1080 screen -> 1280x720 H.264 -> nginx-rtmp on 127.0.0.1, %d s each\n\n", seconds);
    auto row = [&](const char* label, auto value) {
      std::printf("%-36s %12s %12s\n", label, value(agent).c_str(), value(ref).c_str());
    };
    auto per = [](double v, int n) { return n > 0 ? fmt::format("{:.2f}", v / n) : std::string("-"); };
    row("", [](const Result& r) { return r.name; });
    row("frames published", [](const Result& r) { return std::to_string(r.frames); });
    row("picture size", [](const Result& r) { return r.size; });
    row("frames per second", [](const Result& r) {
      return r.spanSeconds > 0 ? fmt::format("{:.1f}", (r.frames - 1) / r.spanSeconds) : std::string("-");
    });
    row("bitrate kbit/s", [](const Result& r) { return fmt::format("{:.0f}", r.kbps); });
    row("CPU ms/frame, whole process", [&](const Result& r) { return per(r.cpuMs, r.frames); });
    row("CPU ms/frame, while streaming", [&](const Result& r) { return per(r.streamCpuMs, r.streamFrames); });
    row("CPU ms total, whole process", [](const Result& r) { return fmt::format("{:.0f}", r.cpuMs); });
    row("X server CPU ms/frame, for capture", [&](const Result& r) { return per(r.serverMs, r.frames); });
    row("peak memory MiB (ru_maxrss)",
        [](const Result& r) { return fmt::format("{:.1f}", double(r.maxRssKiB) / 1024); });
    row("exit status", [](const Result& r) { return std::to_string(r.status); });
    std::printf(
        "\n(ffmpeg ends with status 255 when stopped with SIGINT; the X server's share is what it\n"
        "spent during the run beyond the animation's %.1f ms/s)\n",
        idleMsPerS);
    int rc = 0;
    for (const Result* r : {&agent, &ref}) {
      if (!r->error.empty()) {
        std::printf("\n%s: %s\n", r->name.c_str(), r->error.c_str());
        rc = 1;
      }
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
    return 1;
  }
}
