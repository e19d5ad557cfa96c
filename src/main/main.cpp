#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "platform/crash_notice.h"
#include "platform/module.h"
#include "rtclib/dtls/certificate.h"

#if defined(_WIN32)
#include "platform/windows/adapter.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/text.h"
#else
#include "platform/x11/adapter.h"
#include "platform/x11/single_instance.h"
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  std::vector<std::string> args = platform::windows::CommandLine();
#else
  std::vector<std::string> args(argv, argv + argc);
#endif
  // A second instance leaves the first one's log alone: the check comes before the log file.
#if defined(_WIN32)
  platform::windows::SingleInstance(config::Codename);
  std::shared_ptr<capturing::Adapter> adapter = platform::windows::NewAdapter(args);
#else
  platform::x11::SingleInstance();
  auto made = platform::x11::NewAdapter(args);
  if (!made) {
    core::Logf("Error: {}", made.error().Text());
    return 1;
  }
  std::shared_ptr<capturing::Adapter> adapter = *made;
#endif
  // The DTLS certificate is made now: a key failure is a start-up error, not the end of a share.
  if (auto cert = rtclib::dtls::MakeDefaultCertificate(); !cert) {
    core::Logf("Error: {}", cert.error().Text());
    return 1;
  }
  // The media library's tasks report their crashes through the program's notifier.
  rtclib::opt::ConfigureCrashNotices({platform::SlackNotifier(platform::ConfiguredSlackSettings())});
  auto module = platform::NewModule(adapter, args);
  module->Run();
  return 0;
}
