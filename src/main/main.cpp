#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/crash_notice.h"
#include "platform/module.h"
#include "platform/x11/adapter.h"
#include "platform/x11/single_instance.h"

int main(int argc, char** argv) {
  // A second instance leaves the first one's log alone: the check comes before the log file.
  platform::x11::SingleInstance();
  std::vector<std::string> args(argv, argv + argc);
  auto adapter = platform::x11::NewAdapter(args);
  if (!adapter) {
    core::Logf("Error: {}", adapter.error().Text());
    return 1;
  }
  // The media library's tasks report their crashes through the program's notifier.
  rtclib::opt::ConfigureCrashNotices({platform::SlackNotifier({})});
  auto module = platform::NewModule(*adapter, args);
  module->Run();
  return 0;
}
