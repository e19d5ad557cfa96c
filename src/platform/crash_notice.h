#pragma once

#include <chrono>
#include <span>
#include <string>

#include "core/error.h"
#include "rtclib/opt/recover.h"

// Crash notices of the program: posted to a chat service's incoming webhook.
namespace platform {

struct SlackSettings {
  std::string WebhookURL;  // none (the default): nothing is posted
  std::string Channel = "#vostrel-zarn";
  std::string Username;
  std::chrono::milliseconds Timeout{10000};
};

// The JSON body of a notice; empty fields are left out.
struct SlackPayload {
  std::string Channel;
  std::string Username;
  std::string Text;
  std::string Icon;
  std::string JSON() const;
};

// Posts lines as one chat message to the webhook, as a form with the JSON payload. No URL:
// nothing, no error.
core::Status NotifySlack(const SlackSettings& settings, std::span<const std::string> lines);

// The settings the build was configured with (config::Crash*).
SlackSettings ConfiguredSlackSettings();

// The notifier for the media library's crash reporter: each notice is posted with NotifySlack;
// a failed post is only logged, nobody else is left to tell.
rtclib::opt::CrashNotifier SlackNotifier(SlackSettings settings);

}  // namespace platform
