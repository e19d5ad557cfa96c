/*
 * Sends crash notices to a Slack incoming webhook: the lines are joined into one message,
 * serialised as JSON, and posted as a form field. ConfiguredSlackSettings fills the settings from
 * configuration, and SlackNotifier turns them into a callback that only logs a failed send.
 */
#include "platform/crash_notice.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/log.h"
#include "net/http.h"
#include "net/url.h"

namespace platform {

std::string SlackPayload::JSON() const {
  nlohmann::json j = nlohmann::json::object();
  // Empty fields are left out of the object, not sent as empty strings.
  if (!Channel.empty()) j["channel"] = Channel;
  if (!Username.empty()) j["username"] = Username;
  if (!Text.empty()) j["text"] = Text;
  if (!Icon.empty()) j["icon_emoji"] = Icon;
  // Invalid UTF-8 in a stack or argument must not stop the notice.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Status NotifySlack(const SlackSettings& settings, std::span<const std::string> lines) {
  // Without a webhook URL nothing is sent, and that counts as success.
  if (settings.WebhookURL.empty()) return {};
  std::string text;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  SlackPayload p{settings.Channel, settings.Username, text, ""};
  net::HttpRequest req;
  req.Method = "POST";
  req.Url = settings.WebhookURL;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The JSON goes in one form field, query-escaped so that its braces, quotes and spaces survive
  // the encoding.
  req.Body = fmt::format("payload={}", net::QueryEscape(p.JSON()));
  auto resp = net::HttpClient(settings.Timeout).Do(req);
  if (!resp) return core::Fail(resp.error());
  return {};
}

SlackSettings ConfiguredSlackSettings() {
  SlackSettings s;
  s.WebhookURL = config::CrashWebhookURL;
  s.Channel = config::CrashChannel;
  s.Username = config::CrashUsername;
  return s;
}

rtclib::opt::CrashNotifier SlackNotifier(SlackSettings settings) {
  // The settings are captured by value, so the callback stays usable after the caller's copy is
  // gone.
  return [settings = std::move(settings)](const std::string& text) {
    std::string lines[] = {text};
    // The callback returns nothing, so a failed send is logged and otherwise dropped.
    if (auto err = NotifySlack(settings, lines); !err) core::Logf("Error: {}", err.error().Text());
  };
}

}  // namespace platform
