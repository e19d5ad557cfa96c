// Crash notices posted to a webhook of the devservice.
#include "platform/crash_notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "net/url.h"
#include "support/devservice.h"

namespace platform {
namespace {

TEST(SlackPayload, LeavesOutEmptyFields) {
  EXPECT_EQ(SlackPayload({"#c", "", "hi", ""}).JSON(), R"({"channel":"#c","text":"hi"})");
  EXPECT_EQ(SlackPayload({"#c", "bot", "t", ":x:"}).JSON(),
            R"({"channel":"#c","icon_emoji":":x:","text":"t","username":"bot"})");
}

// The media library's reporter with the program's notifier: two failures within the interval
// post one notice to the webhook, as a form with the JSON payload.
TEST(CrashNotice, OneNoticePerIntervalIsPostedAsAForm) {
  testsupport::DevService hook;
  SlackSettings s;
  s.WebhookURL = hook.Url("/hooks/crash");
  s.Channel = "#alerts";
  s.Username = "crashbot";
  {
    rtclib::opt::CrashReporter r({SlackNotifier(s)});
    for (int i = 0; i < 2; i++) {
      testing::internal::CaptureStderr();
      r.Recover([] { throw std::runtime_error("boom"); });
      testing::internal::GetCapturedStderr();
    }
    r.Wait();
  }
  auto reqs = hook.Requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["url"], "/hooks/crash");
  EXPECT_NE(reqs[0]["headers"].dump().find("application/x-www-form-urlencoded"), std::string::npos);
  auto form = net::ParseQuery(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(form.size(), 1u);
  ASSERT_EQ(form["payload"].size(), 1u);
  auto p = nlohmann::json::parse(form["payload"][0]);
  EXPECT_EQ(p["channel"], "#alerts");
  EXPECT_EQ(p["username"], "crashbot");
  EXPECT_FALSE(p.contains("icon_emoji"));
  std::string text = p["text"];
  EXPECT_TRUE(text.starts_with("```") && text.ends_with("```")) << text;
  EXPECT_NE(text.find("# " + rtclib::opt::CommandLine() + "\n"), std::string::npos) << text;
}

TEST(CrashNotice, NoWebhookPostsNothingAndATransportErrorIsReturned) {
  std::string lines[] = {"a", "b"};
  EXPECT_TRUE(NotifySlack(SlackSettings{}, lines).has_value());
  SlackSettings dead;
  dead.WebhookURL = "http://127.0.0.1:1/hook";  // nothing listens on port 1
  dead.Timeout = std::chrono::milliseconds(2000);
  EXPECT_FALSE(NotifySlack(dead, lines).has_value());
}

}  // namespace
}  // namespace platform
