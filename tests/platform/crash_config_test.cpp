// A build configured with a crash webhook, channel and bot name posts its notices there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.h"
#include "net/url.h"
#include "platform/crash_notice.h"
#include "support/devservice.h"

namespace platform {
namespace {

TEST(CrashConfig, AConfiguredBuildPostsTheNoticeToItsWebhook) {
  std::unique_ptr<testsupport::DevService> hook;
  try {
    hook = std::make_unique<testsupport::DevService>(
        std::vector<std::string>{"--port", std::to_string(TEST_HOOK_PORT)});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the build's webhook port is taken: " << e.what();
  }
  SlackSettings s = ConfiguredSlackSettings();
  EXPECT_EQ(s.WebhookURL, hook->Url("/hooks/crash"));
  {
    rtclib::opt::CrashReporter r({SlackNotifier(s)});
    testing::internal::CaptureStderr();
    r.Recover([] { throw std::runtime_error("boom"); });
    testing::internal::GetCapturedStderr();
    r.Wait();
  }
  auto reqs = hook->Requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["url"], "/hooks/crash");
  auto form = net::ParseQuery(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(form["payload"].size(), 1u);
  auto p = nlohmann::json::parse(form["payload"][0]);
  EXPECT_EQ(p["channel"], "#agent-crashes");
  EXPECT_EQ(p["username"], "agent-bot");
  EXPECT_TRUE(p["text"].get<std::string>().starts_with("```")) << p.dump();
}

}  // namespace
}  // namespace platform
