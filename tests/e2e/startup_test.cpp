// The agent binary run as a user would: its exit status and the log file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Runs the agent through a link in a fresh directory, so that its log lands there.
struct Agent {
  TempDir dir;
  std::string exe = dir.Path() + "/vostrel-screensharing";
  std::string logPath = dir.Path() + "/vostrel-screensharing.log";

  Agent() { std::filesystem::create_symlink(AGENT_BINARY, exe); }

  testsupport::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return testsupport::Run(args, std::chrono::seconds(30));
  }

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
    Agent agent;
    auto r = agent.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.err;
    EXPECT_EQ(agent.Lines(), (std::vector<std::string>{kProduct, c.line}));
  }
}

TEST(Startup, AcceptedLinkIsLoggedAndTheStopIsOrderly) {
  Agent agent;
  std::ofstream(agent.logPath) << "left over from the last run\n";
  const std::string link = "https://Live.VOSTREL.com:8443/share?id=7";
  auto r = agent.Run({link});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = agent.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), kProduct) << "the log was recreated";
  EXPECT_EQ(lines[1], "URL " + link);
  EXPECT_EQ(lines.back(), "Stopped, exiting...");
}

}  // namespace
