// Whole-program WHIP shares: the agent shares the virtual screen to Janus (simple-whip-server in
// front) over UDP and over ICE-TCP, and to the aiortc endpoint. The servers run in a network
// namespace of their own, joined by a veth pair to the one this test enters for the agent, its
// display and the service: no address outside these namespaces is ever used.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "net/http.h"
#include "support/devservice.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;

// Runs f in the network namespace this process started in.
class Namespaces {
 public:
  Namespaces() : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {}
  ~Namespaces() {
    Leave();
    if (home_ >= 0) ::close(home_);
  }
  bool Enter(const std::string& name) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    entered_ = ok;
    return ok;
  }
  void Leave() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    entered_ = false;
  }
  template <typename F>
  auto AtHome(F&& f) {
    int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    (void)::setns(home_, CLONE_NEWNET);
    auto back = [&] {
      (void)::setns(here, CLONE_NEWNET);
      ::close(here);
    };
    try {
      auto r = f();
      back();
      return r;
    } catch (...) {
      back();
      throw;
    }
  }

 private:
  int home_ = -1;
  bool entered_ = false;
};

nlohmann::json getJson(const std::string& method, const std::string& url) {
  net::HttpRequest req;
  req.Method = method;
  req.Url = url;
  auto resp = net::HttpClient(300s).Do(req);
  if (!resp) throw std::runtime_error(resp.error().Text());
  return nlohmann::json::parse(resp->Body, nullptr, false);
}

struct Probe {
  std::string codec;
  int width = 0, height = 0, frames = 0;
  double seconds = 0;
};

Probe probe(const std::string& file) {
  Probe p;
  Process ff({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", file});
  std::string out;
  while (auto line = ff.ReadLine(120s)) out += *line;
  ff.Wait(120s);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || j["streams"].empty()) return p;
  auto s = j["streams"][0];
  p.codec = s.value("codec_name", "");
  p.width = s.value("width", 0);
  p.height = s.value("height", 0);
  p.frames = std::stoi(s.value("nb_read_frames", "0"));
  p.seconds = std::stod(j["format"].value("duration", "0"));
  return p;
}

class WhipE2E : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  Namespaces ns;
  std::unique_ptr<Process> harness;
  nlohmann::json ready;
  std::unique_ptr<x11test::Xvfb> x;
  std::unique_ptr<testsupport::DevService> svc;
  std::unique_ptr<Process> agent;
  std::string exe = dir.Path() + "/vostrel-screensharing";

  void SetUp() override {
#if !VOSTREL_WHIP_PEER
    GTEST_SKIP() << "this build has no WHIP peer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::filesystem::create_symlink(AGENT_BINARY, exe);
  }

  void TearDown() override {
    if (agent) agent->Kill();
    svc.reset();
    x.reset();
    ns.Leave();
    if (harness) {
      ::kill(harness->Pid(), SIGTERM);
      if (!harness->Wait(60s)) harness->Kill();
    }
  }

  // The servers (Janus, or the aiortc endpoint with `flags`), then the agent's side.
  void startServers(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testsupport::SourceDir() + "/tools/whip/janus_whip.py",
                                     "--dir",
                                     dir.Path() + "/srv",
                                     "--ready-file",
                                     dir.Path() + "/ready.json"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::filesystem::create_directories(dir.Path() + "/srv");
    harness = std::make_unique<Process>(argv);
    ASSERT_TRUE(
        x11test::Eventually([&] { return std::filesystem::exists(dir.Path() + "/ready.json"); }, 120s))
        << harness->Stderr();
    ready = nlohmann::json::parse(ReadFile(dir.Path() + "/ready.json"));
    ASSERT_TRUE(ns.Enter(ready["agent_netns"]));
    x = std::make_unique<x11test::Xvfb>();
    svc = std::make_unique<testsupport::DevService>();
  }

  nlohmann::json control(const std::string& method, const std::string& path) {
    std::string url = "http://127.0.0.1:" + std::to_string(ready["control"].get<int>()) + path;
    return ns.AtHome([&] { return getJson(method, url); });
  }

  std::string log() {
    return ReadFile(dir.Path() + "/vostrel-screensharing.log");
  }

  void share(const std::string& url, const std::string& token = "") {
    agent = std::make_unique<Process>(
        std::vector<std::string>{exe, svc->Url("/api/report", "e2e.localhost")},
        std::vector<std::string>{"DISPLAY=" + x->Name(), "XDG_RUNTIME_DIR=" + dir.Path()});
    ASSERT_TRUE(x11test::Eventually([&] { return !svc->Requests().empty(); }, 30s)) << log();
    auto body = nlohmann::json::parse(svc->Requests()[0]["body"].get<std::string>());
    nlohmann::json o = {{"streamMode", "whip"}, {"whipUrl", url},   {"sourceId", body["sources"][0]["id"]},
                        {"status", "request"},  {"quality", "720"}, {"showCursor", true}};
    if (!token.empty()) o["whipToken"] = token;
    svc->ReplySession(o);
    ASSERT_TRUE(x11test::Eventually([&] { return svc->Push(R"({"key":"refresh"})") > 0; }, 30s));
  }

  void stop() {
    ASSERT_TRUE(
        x11test::Eventually([&] { return svc->Push(R"({"key":"e2e","data":{"status":"stop"}})") > 0; }, 30s));
    auto status = agent->Wait(60s);
    ASSERT_TRUE(status.has_value()) << log();
    EXPECT_EQ(*status, 0);
  }

  // Shares until the recording holds ten seconds, stops, and checks what the server kept.
  void shareToJanus(const std::vector<std::string>& flags) {
    ASSERT_NO_FATAL_FAILURE(startServers(flags));
    ASSERT_NO_FATAL_FAILURE(share(ready["whip_url"]));
    ASSERT_TRUE(x11test::Eventually([&] { return log().find("Connected\n") != std::string::npos; }, 90s))
        << log();
    ASSERT_EQ(control("GET", "/status")["active"], 1);
    // Ten seconds of pictures at 25 per second.
    ASSERT_TRUE(x11test::Eventually(
        [&] { return log().find("Connected\n") != std::string::npos && probeLive().frames >= 260; }, 120s))
        << log();
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_NE(log().find("WHIP: session resource"), std::string::npos);
    EXPECT_EQ(control("GET", "/status")["active"], 0) << "the session resource must be gone";
    auto recs = control("POST", "/finish")["recordings"];
    ASSERT_FALSE(recs.empty());
    auto p = probe(recs.back());
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_GE(p.seconds, 10.0);
  }

  // The recording so far, converted afresh.
  Probe probeLive() {
    std::string rec = dir.Path() + "/srv/janus-rec";
    if (!std::filesystem::exists(rec)) return {};
    for (const auto& e : std::filesystem::directory_iterator(rec)) {
      if (e.path().string().find("-video-") == std::string::npos) continue;
      std::string out = dir.Path() + "/live.mp4";
      std::filesystem::remove(out);
      testsupport::Run({"janus-pp-rec", e.path().string(), out}, 120s);
      return probe(out);
    }
    return {};
  }
};

TEST_F(WhipE2E, ScreenToJanusOverUdp) {
  shareToJanus({});
}

TEST_F(WhipE2E, ScreenToJanusOverIceTcp) {
  shareToJanus({"--tcp"});
}

// aiortc's ICE, DTLS, SRTP and decoder; with a share of the media dropped on the way both ways,
// the agent's answers to NACKs keep the pictures coming.
TEST_F(WhipE2E, ScreenToAiortcWithAndWithoutLoss) {
  for (const char* loss : {"0", "0.05"}) {
    SCOPED_TRACE(std::string("loss ") + loss);
    ASSERT_NO_FATAL_FAILURE(startServers({"--aiortc", "--loss", loss}));
    ASSERT_NO_FATAL_FAILURE(share(ready["whip_url"]));
    auto session = [&] {
      auto s = control("GET", "/status")["endpoints"];
      return s.is_array() && !s.empty() ? s.back() : nlohmann::json::object();
    };
    ASSERT_TRUE(x11test::Eventually([&] { return session().value("frames", 0) >= 260; }, 120s)) << log();
    EXPECT_EQ(session()["width"], 1280);
    EXPECT_EQ(session()["height"], 720);
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(control("GET", "/status")["active"], 0) << "the session resource must be gone";
    ASSERT_TRUE(x11test::Eventually([&] { return session().value("finished", false); }, 60s));
    auto last = session();
    int dropped = 0, sent = 0;
    for (const auto& r : last["relays"]) {
      dropped += r["dropped"].get<int>();
      sent += r.value("pictures", 0);
    }
    if (std::string(loss) != "0") {
      EXPECT_GT(dropped, 0);
    }
    auto p = probe(last["recording"]);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_GE(p.seconds, 10.0);
    // Of the pictures the agent sent (as the relay saw them, before its drops; the agent's own
    // rate is not the order's under a loaded sanitizer build), at least 95 % were decoded. aiortc
    // hands a picture to its decoder only when a later packet arrives, one picture per packet:
    // after a repair that needed the endpoint's second NACK, the pictures behind it stay queued
    // for as long as each picture is one packet (a still screen), and the endpoint decodes them
    // when the session is deleted. The figures show how many that was.
    auto rx = last["receiver"];
    std::string l = log();
    auto at = l.find("WHIP: sent ");
    std::printf("loss %s: %d of %d pictures sent recorded, %d held by aiortc to the end; %s\n", loss,
                p.frames, sent, last.value("flushed", 0),
                at == std::string::npos ? "" : l.substr(at, l.find('\n', at) - at).c_str());
    std::printf("aiortc: %s\n", rx.dump().c_str());
    ASSERT_GE(sent, 260);
    EXPECT_GE(p.frames, int(0.95 * sent))
        << p.frames << " of " << sent << " pictures sent, in " << p.seconds << " s";
    // Every picture reached the decoder whole and right after the one before it: none was decoded
    // against a reference that never arrived, so none after a repaired loss is corrupt.
    EXPECT_EQ(rx.value("jitter_holes", 0), 0) << rx.dump();
    EXPECT_EQ(rx.value("decoder_errors", 0), 0) << rx.dump();
    EXPECT_GT(rx.value("jitter_idr_out", 0), 0) << rx.dump();
    TearDown();
    agent.reset();
    harness.reset();
    std::filesystem::remove(dir.Path() + "/ready.json");
    std::filesystem::remove(dir.Path() + "/vostrel-screensharing.log");
  }
}

// A busy front (503, Retry-After 2 s: longer than the agent's own pause between attempts, so
// only the header can explain the wait) and then a 307 to the endpoint: the agent waits as asked,
// follows the redirect with its offer, and the share records.
TEST_F(WhipE2E, BusyFrontThenRedirect) {
  constexpr int kRetryAfter = 2;
  ASSERT_NO_FATAL_FAILURE(startServers({"--aiortc", "--front-busy", "1", "--front-retry-after",
                                        std::to_string(kRetryAfter), "--front-redirect"}));
  ASSERT_NO_FATAL_FAILURE(share(ready["whip_url"]));
  auto session = [&] {
    auto s = control("GET", "/status")["endpoints"];
    return s.is_array() && !s.empty() ? s.back() : nlohmann::json::object();
  };
  ASSERT_TRUE(x11test::Eventually([&] { return session().value("frames", 0) >= 50; }, 120s)) << log();
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(control("GET", "/status")["active"], 0) << "the session resource must be gone";
  ASSERT_TRUE(x11test::Eventually([&] { return session().value("finished", false); }, 60s));
  auto p = probe(session()["recording"]);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 1280);
  EXPECT_GE(p.frames, 50);

  std::vector<nlohmann::json> posts;
  std::istringstream front(ReadFile(ready["front_log"].get<std::string>()));
  for (std::string line; std::getline(front, line);) {
    auto r = nlohmann::json::parse(line);
    if (r["method"] == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u) << ReadFile(ready["front_log"].get<std::string>());
  EXPECT_EQ(posts[0]["status"], 503);
  EXPECT_EQ(posts[0]["retry_after"], kRetryAfter);
  EXPECT_EQ(posts[1]["status"], 307);
  // Both times are the server's: the next offer came no earlier than the answer asked.
  EXPECT_GE(posts[1]["arrived"].get<double>() - posts[0]["replied"].get<double>(), double(kRetryAfter));
  std::string l = log();
  EXPECT_NE(l.find("Publish: WHIP: the endpoint is unavailable (503 Service Unavailable)"), std::string::npos)
      << l;
  EXPECT_NE(l.find("WHIP: redirected to http://"), std::string::npos) << l;
}

TEST_F(WhipE2E, WrongTokenIsOneErrorPerPass) {
  ASSERT_NO_FATAL_FAILURE(startServers({"--token", "right"}));
  ASSERT_NO_FATAL_FAILURE(share(ready["whip_url"], "wrong-token-4711"));
  const std::string refused = "Publish: WHIP: the endpoint refused the token (403 Forbidden)";
  ASSERT_TRUE(x11test::Eventually(
      [&] {
        std::string l = log();
        size_t n = 0;
        for (size_t p = l.find(refused); p != std::string::npos; p = l.find(refused, p + 1)) n++;
        return n >= 2;
      },
      60s))
      << log();
  // Each pass: one refusal, then the stream task's error, then the next pass.
  std::string l = log();
  size_t first = l.find(refused), err = l.find("Error: WHIP: the endpoint refused the token", first);
  EXPECT_LT(err, l.find(refused, first + 1));
  EXPECT_EQ(l.find("wrong-token-4711"), std::string::npos) << "the token reached the log";
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
