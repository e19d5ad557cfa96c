// The WebRTC share under faults of its media server and of its link: the agent binary with the
// devservice as its service and tools/mediaserver as its media server. Run as root, everything
// lives in a network namespace the test makes, whose loopback carries the media through tc
// classes that can be throttled; no other address is ever used. After each fault the share must
// come back in a new session whose first picture is a key picture and whose recording decodes,
// the agent must log the end of the broken session once, and its memory must stay bounded. The
// agent's liveness, write and signalling times are shrunk (a development build's
// VOSTREL_RTC_TIMES), so that a fault shows within seconds; the test waits on the agent's log
// lines and the server's status, never on time.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/x11/xlib.h"
#include "support/devservice.h"
#include "support/mediaserver.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

constexpr int width = 1280, height = 720;

void run(const std::vector<std::string>& argv) {
  auto r = testsupport::Run(argv, 30s);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.err);
}

// A network namespace of the test's own for this thread and the programs it starts, when run as
// root; otherwise nothing changes. Its loopback sends the media port's traffic through two htb
// classes (to the server, from the server) that Throttle slows to nothing.
class FreshNetwork {
 public:
  FreshNetwork() {
    if (::geteuid() != 0) return;
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0)
      throw std::runtime_error("cannot make a network namespace");
    run({"ip", "link", "set", "lo", "up"});
  }
  ~FreshNetwork() {
    if (home_ < 0) return;
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  bool Made() const { return home_ >= 0; }

  void ShapeMedia(int port) {
    port_ = port;
    run({"tc", "qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"});
    for (const char* c : {"1:10", "1:20", "1:30"})
      run({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", c, "htb", "rate", "10gbit",
           "quantum", "60000"});
    for (auto [dir, flow] : {std::pair{"dport", "1:20"}, std::pair{"sport", "1:30"}})
      run({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
           "ip", dir, std::to_string(port), "0xffff", "flowid", flow});
  }
  void Throttle() {
    for (const char* c : {"1:20", "1:30"})
      run({"tc", "class", "change", "dev", "lo", "parent", "1:", "classid", c, "htb", "rate", "8bit", "ceil",
           "8bit", "quantum", "60000"});
  }
  // A class throttled this far owes more tokens than a rate change forgives: the link comes back
  // as a new tree, and what the throttled queue held is lost, as on a real link.
  void Restore() {
    run({"tc", "qdisc", "del", "dev", "lo", "root"});
    ShapeMedia(port_);
  }

 private:
  int home_ = -1;
  int port_ = 0;
};

// A square crossing a grey screen, 25 times a second: every picture differs, as in a real share.
class Mover {
 public:
  explicit Mover(const std::string& display)
      : task_([display](std::stop_token st) {
          x11test::Client c(display);
          Window w = c.Paint(core::Rect::Sized(0, 0, width, height), 0x606060);
          GC gc = XCreateGC(c.Dpy(), w, 0, nullptr);
          for (int x = 0; !st.stop_requested(); x = (x + 16) % (width - 160)) {
            XSetForeground(c.Dpy(), gc, 0x606060);
            XFillRectangle(c.Dpy(), w, gc, 0, 200, width, 160);
            XSetForeground(c.Dpy(), gc, 0xF0C020);
            XFillRectangle(c.Dpy(), w, gc, x, 200, 160, 160);
            c.Sync();
            std::this_thread::sleep_for(40ms);  // pacing only
          }
          XFreeGC(c.Dpy(), gc);
        }) {}

 private:
  std::jthread task_;
};

// Peak resident memory of a running process, in bytes.
size_t peakResident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class FaultsE2E;

struct Fault {
  const char* name;
  void (FaultsE2E::*begin)();
  void (FaultsE2E::*end)();
  bool shapedLink;  // needs the namespace's throttled link
};
// Test names show the fault, not the bytes of its member pointers (which differ from run to run).
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

class FaultsE2E : public ::testing::TestWithParam<Fault> {
 protected:
  FreshNetwork net;  // first: everything below starts inside it
  x11test::Xvfb x{fmt::format("{}x{}", width, height)};
  Mover mover{x.Name()};
  testsupport::DevService svc;
  testsupport::MediaServer media;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> agent;
  bool stopped = false;  // the media server is stopped with SIGSTOP
  size_t firstNew = 0;   // sessions of the current server from before the fault

  void TearDown() override {
    if (stopped) signalServer(SIGCONT);
    if (agent) agent->Kill();
  }

  bool signalServer(int sig) { return media.Pid() && ::kill(*media.Pid(), sig) == 0; }
  std::string log() { return ReadFile(dir.Path() + "/vostrel-screensharing.log"); }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }
  // The stream's line for a session that failed under it: its connection lost, or its peer closed
  // by liveness.
  size_t sessionEnds() { return count("Error: connection lost") + count("Error: peer closed"); }
  // The peer's own lines about why (a write that timed out has none).
  size_t peerReasons() {
    return count("] connection lost: ") + count("] send: ") + count("] offline, closing");
  }
  // Publishing attempts that failed (each attempt logs its address first).
  size_t failedAttempts() { return count("Publish: ") - count("Publish: https://"); }
  std::string state() { return log() + "\n--- media server ---\n" + media.Log(); }

  // The newest session since the fault began that delivers pictures, once it has a few seconds.
  std::optional<nlohmann::json> backSession() {
    auto s = media.Sessions();
    for (size_t i = s.size(); i-- > firstNew;)
      if (s[i]["keyframes"] >= 1 && s[i]["pictures"] > 50) return s[i];
    return std::nullopt;
  }

  void share() {
    std::string exe = dir.Path() + "/vostrel-screensharing";
    std::filesystem::create_symlink(AGENT_BINARY, exe);
    agent = std::make_unique<testsupport::Process>(
        std::vector<std::string>{exe, svc.Url("/api/report", "e2e.localhost")},
        std::vector<std::string>{"DISPLAY=" + x.Name(), "XDG_RUNTIME_DIR=" + dir.Path(), media.CaEnv(),
                                 "VOSTREL_RTC_TIMES=tick=250,check=250,offline=3000,write=2000,dial=4000",
                                 // Without the sanitizer's quarantine the peak measures the agent.
                                 "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
    ASSERT_TRUE(x11test::Eventually([&] { return !svc.Requests().empty(); }, 30s)) << log();
    auto body = nlohmann::json::parse(svc.Requests()[0]["body"].get<std::string>());
    svc.ReplySession({{"rtmpUrl", "rtmp://127.0.0.1:1/unused"},
                      {"streamName", "faults"},
                      {"sourceId", body["sources"][0]["id"]},
                      {"status", "request"},
                      {"quality", "720"},
                      {"streamMode", "webrtc"},
                      {"rtcHost", media.Host()},
                      {"eventSessionId", 5}});
    ASSERT_TRUE(x11test::Eventually([&] { return svc.Push(R"({"key":"refresh"})") > 0; }, 30s));
    ASSERT_TRUE(x11test::Eventually(
        [&] {
          auto s = media.Sessions();
          return s.size() == 1 && s[0]["keyframes"] >= 1 && s[0]["pictures"] > 50;
        },
        60s))
        << state();
    firstNew = 1;
  }

 public:
  void killServer() {
    media.Kill();
    firstNew = 0;  // the server starts again with no sessions
  }
  void startServer() { media.Start(); }
  void stopServer() {
    ASSERT_TRUE(signalServer(SIGSTOP));
    stopped = true;
  }
  void continueServer() {
    ASSERT_TRUE(signalServer(SIGCONT));
    stopped = false;
  }
  void hangOffers() {
    media.Control("POST", "/control/mode", {{"answer", "hang"}});
    ASSERT_EQ(media.Control("POST", "/control/drop")["dropped"], 1);
  }
  void answerOffers() { media.Control("POST", "/control/mode", {{"answer", "ok"}}); }
  void throttleLink() { net.Throttle(); }
  void restoreLink() { net.Restore(); }
};

TEST_P(FaultsE2E, ShareComesBackInANewSessionThatStartsWithAKeyPicture) {
  const Fault& f = GetParam();
  if (f.shapedLink && !net.Made())
    GTEST_SKIP() << "the throttled link needs root: a network namespace of the test's own and tc";
  if (f.shapedLink) net.ShapeMedia(media.MediaPort());
  ASSERT_NO_FATAL_FAILURE(share());

  const size_t before = peakResident(agent->Pid());
  ASSERT_GT(before, 0u);
  ASSERT_NO_FATAL_FAILURE((this->*f.begin)());
  // The broken session ends, and an attempt to publish again meets the fault, before it ends.
  bool seen = x11test::Eventually([&] { return sessionEnds() >= 1 && failedAttempts() >= 1; }, 60s);
  ASSERT_NO_FATAL_FAILURE((this->*f.end)());
  ASSERT_TRUE(seen) << state();

  std::optional<nlohmann::json> back;
  ASSERT_TRUE(x11test::Eventually([&] { return (back = backSession()).has_value(); }, 90s)) << state();
  EXPECT_EQ(sessionEnds(), 1u) << "the broken session's end is logged once\n" << log();
  EXPECT_LE(peerReasons(), 1u) << log();
  EXPECT_EQ(count("Connected\n"), 2u) << "one session before the fault, one after\n" << log();
  // What the broken session held is given back: the new one needs no more than the first.
  const size_t after = peakResident(agent->Pid());
  EXPECT_LE(after, before + 20 * 1024 * 1024)
      << fmt::format("peak {} KiB before the fault, {} KiB after", before / 1024, after / 1024);

  // The server's first picture of the new session is a key picture...
  std::string rec = (*back)["recording"];
  std::ifstream arrivals(rec.substr(0, rec.size() - 3) + ".arrivals");
  uint64_t rtpTime = 0;
  double at = 0;
  int key = 0;
  ASSERT_TRUE(arrivals >> rtpTime >> at >> key) << rec;
  EXPECT_EQ(key, 1) << "the first picture after the fault must decode alone";
  // Every picture after it is later on the stream's clock (RTP time, serial arithmetic).
  for (uint64_t prev = rtpTime; arrivals >> rtpTime >> at >> key; prev = rtpTime) {
    const auto step = uint32_t(rtpTime - prev);
    ASSERT_TRUE(step != 0 && step < 0x80000000u) << prev << " then " << rtpTime << " in " << rec;
  }
  // ...and the whole recording decodes without an error. (ffprobe decodes every picture; a
  // muxer would also judge the timestamps against a constant frame rate, which a screen share
  // does not have.)
  media.Finish();
  auto probe = testsupport::ProbeRecording(rec);
  EXPECT_EQ(probe.error, "");
  EXPECT_EQ(probe.width, width);
  EXPECT_TRUE(probe.firstIsKey);
  auto decoded = testsupport::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", rec},
                                  120s);
  EXPECT_EQ(decoded.status, 0);
  std::ifstream recorderLog(rec.substr(0, rec.size() - 3) + ".ffmpeg.log");
  EXPECT_EQ(decoded.err, "") << back->dump() << "\nthe recorder: " << std::string(std::istreambuf_iterator<char>(recorderLog), {})
                             << "\n" << state();
}

INSTANTIATE_TEST_SUITE_P(
    WebRTC, FaultsE2E,
    ::testing::Values(
        Fault{"ServerKilledAndStartedAgain", &FaultsE2E::killServer, &FaultsE2E::startServer, false},
        Fault{"ServerStoppedAndContinued", &FaultsE2E::stopServer, &FaultsE2E::continueServer, false},
        Fault{"OfferNeverAnswered", &FaultsE2E::hangOffers, &FaultsE2E::answerOffers, false},
        Fault{"LinkThrottledToNothingAndRestored", &FaultsE2E::throttleLink, &FaultsE2E::restoreLink, true}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

}  // namespace
