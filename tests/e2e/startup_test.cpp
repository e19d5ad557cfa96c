// The agent binary run as a user would: its exit status and the log file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/devservice.h"
#include "support/process.h"
#include "support/x11.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Runs the agent through a link in a fresh directory, so that its log lands there.
struct Agent {
  TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::string logPath = dir.Path() + "/vostrel-screensharing.log";

  explicit Agent(const x11test::Xvfb& x) : display(x.Name()) { std::filesystem::create_symlink(AGENT_BINARY, exe); }

  // The agent on the test's own display, with its single-instance lock in the test's directory.
  std::vector<std::string> Env() const { return {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.Path()}; }

  testsupport::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    testsupport::Process p(args, Env());
    testsupport::RunResult r;
    auto st = p.Wait(std::chrono::seconds(30));
    r.status = st ? *st : -1;
    r.err = p.Stderr();
    return r;
  }

  std::string display;

  // Log lines without their date and time, checking that every line has them.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(logPath));
    std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_search(l, prefix)) << l;
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
  }
};

const std::string kProduct = "Vostrel ScreenSharing Module v5.0.4 (Kestrava) linux amd64";

TEST(Startup, RefusedLinksExitWithStatusOne) {
  x11test::Xvfb x;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "No data, exiting..."},
      {{""}, "No data, exiting..."},
      {{"not a url"}, "Parse error: parse \"not a url\": missing protocol scheme"},
      {{"https://vostrel.com/s/123"}, "Warning: domain name 'vostrel.com' is not allowed"},
      {{"https://live.vostrel.com.example.org/s"}, "Warning: domain name 'live.vostrel.com.example.org' is not allowed"},
      {{"https://live.example.org:8443/s"}, "Warning: domain name 'live.example.org:8443' is not allowed"},
  };
  for (const auto& c : cases) {
    Agent agent(x);
    auto r = agent.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.err;
    EXPECT_EQ(agent.Lines(), (std::vector<std::string>{kProduct, c.line}));
  }
}

TEST(Startup, AcceptedLinkReportsAndARefusalStopsInOrder) {
  x11test::Xvfb x;
  testsupport::DevService svc;
  svc.SetDefaultReply(404, "{}");
  Agent agent(x);
  std::ofstream(agent.logPath) << "left over from the last run\n";
  const std::string link = svc.Url("/api/report?s=7", "Live.LocalHost");
  auto r = agent.Run({link});
  EXPECT_EQ(r.status, 2) << "stopped by an error\n" << r.err;
  auto lines = agent.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), kProduct) << "the log was recreated";
  EXPECT_EQ(lines[1], "URL " + link);
  EXPECT_EQ(lines.back(), "Stopped, exiting...");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: 404 Not Found"), lines.end());

  // The service got the report of the display's screen.
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  ASSERT_GE(body["sources"].size(), 1u);
  EXPECT_EQ(body["sources"][0]["type"], "screen");
  EXPECT_EQ(body["sources"][0]["bounds"], "0:0:1920:1080");
}

TEST(Startup, SecondInstanceIsRefusedAndLeavesTheLogAlone) {
  x11test::Xvfb x;
  testsupport::DevService svc;  // answers every report, so the first instance keeps running
  Agent first(x);
  testsupport::Process running({first.exe, svc.Url("/api/report", "a.localhost")}, first.Env());
  ASSERT_TRUE(x11test::Eventually([&] { return ReadFile(first.logPath).find("URL ") != std::string::npos; }));
  std::string before = ReadFile(first.logPath);

  // The same lock directory, another copy of the program.
  Agent second(x);
  testsupport::Process p({second.exe, svc.Url("/api/report", "a.localhost")}, first.Env());
  auto st = p.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  EXPECT_NE(p.Stderr().find("Another instance of application is detected, exiting..."), std::string::npos)
      << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(second.logPath)) << "refused before its log is made";
  EXPECT_EQ(ReadFile(first.logPath).substr(0, before.size()), before);
}

// OpenSSL with nothing but its null provider can make no key: the agent stops at start with the
// error, before it reports anything, rather than at its first WebRTC share.
TEST(Startup, AKeyFailureIsAStartUpError) {
  x11test::Xvfb x;
  testsupport::DevService svc;
  svc.SetDefaultReply(404, "{}");
  Agent agent(x);
  std::string conf = agent.dir.Path() + "/openssl.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                         "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n";
  auto env = agent.Env();
  env.push_back("OPENSSL_CONF=" + conf);
  testsupport::Process p({agent.exe, svc.Url("/api/report", "a.localhost")}, env);
  auto st = p.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Error: "), std::string::npos) << p.Stderr();
  EXPECT_TRUE(svc.Requests().empty()) << "nothing was reported";
}

TEST(Startup, WithoutADisplayTheAgentSaysSo) {
  TempDir dir;
  auto r = testsupport::Run({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + dir.Path(), AGENT_BINARY,
                             "https://a.vostrel.com/"},
                            std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: DISPLAY is not set"), std::string::npos) << r.err;
}

}  // namespace
