// The agent binary against hostile input: crafted links, a service that answers with a 50 MB
// body and a gzip bomb, and an RTMP server that announces chunk size 0 and then floods. The
// agent must refuse or survive each with bounded memory and log, and stream again once the peer
// behaves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "support/devservice.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// The agent in a directory of its own, so that its log lands there.
struct Agent {
  testsupport::TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::string logPath = dir.Path() + "/vostrel-screensharing.log";
  std::string display;

  explicit Agent(const x11test::Xvfb& x) : display(x.Name()) {
    std::filesystem::create_symlink(AGENT_BINARY, exe);
  }

  // The sanitizer's quarantine keeps freed memory for a while; without it the peak resident
  // size measures the agent rather than the sanitizer (its shadow memory still counts).
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.Path(),
            "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  }
  std::string Log() const { return ReadFile(logPath); }
  size_t Count(const std::string& part) const {
    std::string l = Log();
    size_t n = 0;
    for (size_t p = l.find(part); p != std::string::npos; p = l.find(part, p + 1)) n++;
    return n;
  }
};

// Peak resident memory of a running process, in bytes.
size_t peakResident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Hostile, CraftedLinksAreRefusedWithStatusOne) {
  x11test::Xvfb x;
  const std::string longHost = std::string(40000, 'a') + ".vostrel.com";
  struct Case {
    std::string link;
    std::string line;  // the log's second line, or its start when it ends in "..."
  } cases[] = {
      {"https://" + longHost + "/s",
       "Warning: domain name '" + std::string(1024, 'a') + "... (40012 bytes)' is not allowed"},
      {"ftp://live.vostrel.com/s", "Warning: scheme 'ftp' is not allowed, only http and https"},
      {"file://live.vostrel.com/etc/passwd", "Warning: scheme 'file' is not allowed, only http and https"},
      {"WS://live.vostrel.com/s", "Warning: scheme 'ws' is not allowed, only http and https"},
      {"HTTPS://" + longHost + "/s",
       "Warning: domain name '" + std::string(1024, 'a') + "... (40012 bytes)' is not allowed"},
      {"http://a:1:2/", "Parse error: parse \"http://a:1:2/\": invalid port \":1:2\" after host"},
      {"http://x%2F.vostrel.com/",
       "Parse error: parse \"http://x%2F.vostrel.com/\": invalid character \"%\" in host name"},
      {"http://evil.com:.vostrel.com:/",
       "Parse error: parse \"http://evil.com:.vostrel.com:/\": invalid port \":.vostrel.com:\" after host"},
  };
  for (const auto& c : cases) {
    Agent agent(x);
    auto r = testsupport::Run({"env", agent.Env()[0], agent.Env()[1], agent.exe, c.link}, 30s);
    EXPECT_EQ(r.status, 1) << c.link.substr(0, 60) << "\n" << r.err.substr(0, 2000);
    std::istringstream in(agent.Log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() >= 20 ? l.substr(20) : l);
    ASSERT_EQ(lines.size(), 2u) << c.link.substr(0, 60);
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST(Hostile, ServiceAndRtmpServerCannotExhaustTheAgent) {
  x11test::Xvfb x;
  testsupport::NginxRtmp nginx;
  testsupport::DevService svc;
  testsupport::Process rtmp({"python3", testsupport::SourceDir() + "/tools/hostile-rtmp/server.py",
                             "--upstream", std::to_string(nginx.Port())});
  auto first = rtmp.ReadLine(30s);
  ASSERT_TRUE(first) << rtmp.Stderr();
  int rtmpPort = nlohmann::json::parse(*first)["port"];

  Agent agent(x);
  testsupport::Process p({agent.exe, svc.Url("/api/report", "e2e.localhost")}, agent.Env());
  auto push = [&] {
    ASSERT_TRUE(x11test::Eventually(
        [&] {
          return svc.Control("POST", "/_control/eio/push",
                             {{"channel", "test"}, {"messages", {"{\"key\":\"refresh\"}"}}})["delivered"] > 0;
        },
        60s))
        << agent.Log();
  };
  auto served = [&](const std::string& path) {
    size_t n = 0;
    nlohmann::json state = svc.Control("GET", "/_control/hostile");
    for (const auto& s : state["served"]) n += s["path"] == path;
    return n;
  };
  push();  // the message channel is open
  // What the agent holds once started: its own image (large in a sanitizer build) and its
  // working set. The bounds below are on what the hostile peers can add to it.
  size_t baseline = peakResident(p.Pid());

  // Polls and reports each get a 50 MB body, then a bomb of 300 MB of zeros in 300 KB of gzip.
  for (const char* path : {"/engine.io", "/api/report"}) {
    svc.Control("POST", "/_control/hostile", {{"path", path}, {"kind", "big"}});
    svc.Control("POST", "/_control/hostile", {{"path", path}, {"kind", "gzip"}});
  }
  for (size_t reports = 1; reports <= 2; reports++) {
    push();
    ASSERT_TRUE(x11test::Eventually([&] { return served("/api/report") >= reports; }, 60s)) << agent.Log();
  }
  ASSERT_TRUE(x11test::Eventually([&] { return served("/engine.io") >= 2; }, 60s)) << agent.Log();
  ASSERT_TRUE(x11test::Eventually([&] { return agent.Count("reply body over 4194304 bytes") >= 4; }, 60s))
      << agent.Log();
  size_t peakBeforeStreaming = peakResident(p.Pid());

  // Then an order to stream through the hostile RTMP server: its first connection announces
  // chunk size 0 and floods; the next ones reach nginx.
  auto body = nlohmann::json::parse(svc.Requests()[0]["body"].get<std::string>());
  std::string source = body["sources"][0]["id"];
  nlohmann::json order = {{"rtmpUrl", fmt::format("rtmp://127.0.0.1:{}/live", rtmpPort)},
                          {"streamName", "hostile"},
                          {"sourceId", source},
                          {"status", "request"},
                          {"quality", "360"}};
  nlohmann::json session = {
      {"messageServerUrl", svc.Url("")}, {"messageChannel", "test"}, {"message", order}};
  svc.SetDefaultReply(200, session.dump());
  push();

  auto line = rtmp.ReadLine(120s);
  ASSERT_TRUE(line) << agent.Log().substr(0, 20000);
  auto closed = nlohmann::json::parse(*line);
  EXPECT_EQ(closed["mode"], "hostile");
  EXPECT_EQ(closed["clientClosed"], true) << "the agent hung up on the flood";

  // It streams again once the server behaves.
  std::string flv = nginx.Recording("hostile");
  ASSERT_TRUE(x11test::Eventually(
      [&] { return std::filesystem::exists(flv) && std::filesystem::file_size(flv) > 20000; }, 120s))
      << agent.Log().substr(0, 20000);

  size_t peak = peakResident(p.Pid());
  EXPECT_GT(baseline, 0u);
  EXPECT_LT(peakBeforeStreaming - baseline, 40u << 20) << "peak resident memory after the hostile replies";
  EXPECT_LT(peak - baseline, 48u << 20) << "peak resident memory, streaming included";
  std::cerr << "peak resident memory: " << (baseline >> 20) << " MiB once started, " << (peakBeforeStreaming >> 20)
            << " MiB after the hostile replies, " << (peak >> 20) << " MiB in all\n";
  size_t logSize = std::filesystem::file_size(agent.logPath);
  EXPECT_LT(logSize, 1u << 20) << "log size";
  EXPECT_EQ(agent.Count("Error: invalid chunk size 0"), 1u) << agent.Log().substr(0, 20000);
  for (std::istringstream in(agent.Log()); !in.eof();) {
    std::string l;
    std::getline(in, l);
    EXPECT_LT(l.size(), 4096u) << l.substr(0, 200);
  }
  p.Kill();
}

}  // namespace
