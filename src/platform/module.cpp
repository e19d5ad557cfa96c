#include "platform/module.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/config.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/stack.h"
#include "net/url.h"

namespace platform {

namespace {

// The top-level failure handler of the control tasks.
void unhandled(std::string_view what) {
  core::Logf("Error: {}", what);
  core::PrintStackTrace();
}

}  // namespace

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void ConfigureLogging(const std::string& argv0) {
  core::Logger::Get().ConfigureFile(argv0, "vostrel-screensharing.log");
}

Module::Module(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args, Timing timing)
    : adapter_(std::move(adapter)), args_(std::move(args)), timing_(timing) {
  update_ = std::jthread([this](std::stop_token st) { updateLoop(st); });
}

Module::~Module() {
  ch_.Close();
  update_.request_stop();
}

std::unique_ptr<Module> NewModule(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args,
                                  Timing timing) {
  ConfigureLogging(args.empty() ? std::string() : args[0]);
  core::Logf("{}", config::ProductInfo);
  return std::make_unique<Module>(std::move(adapter), std::move(args), timing);
}

void Module::Run() {
  adapter_->Run([this] { Start(); });
}

void Module::Start() {
  // Clean-ups run last installed first: the failure handler, then the orderly stop.
  core::ScopeExit stop([this] { Stop(); });
  try {
    startSteps();
  } catch (const std::exception& e) {
    unhandled(e.what());
  } catch (...) {
    unhandled("unknown failure");
  }
}

void Module::startSteps() {
  std::string link = adapter_->GetLink();
  if (link.empty() && args_.size() > 1) link = args_[1];
  if (link.empty()) {
    core::Log("No data, exiting...");
    ExitProcess(1);
  }
  auto u = net::ParseUrl(link);
  if (!u) {
    core::Logf("Parse error: {}", u.error().Text());
    ExitProcess(1);
  }
  if (!config::HostAllowed(u->Hostname())) {
    core::Logf("Warning: domain name '{}' is not allowed", u->Host);
    ExitProcess(1);
  }
  core::Logf("URL {}", link);

  api::ConnSettings cs;
  cs.Timeout = timing_.HTTPTimeout;
  cs.Local = args_.size() > 2 && args_[2] == "local";
  conn_ = std::make_shared<api::Conn>(link, cs);
  cursor_ = adapter_->CreateCursor();
  // The preview sprite and the control loop follow here.
}

void Module::Stop() {
  core::Log("Stopped, exiting...");
  ExitProcess(0);
}

void Module::updateLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto order = ch_.Recv();
    if (!order) return;  // closed: the module is going away
    // A newer order within the debounce period replaces this one and is applied at once.
    bool timedOut = false;
    if (auto next = ch_.RecvFor(timing_.OrderDebounce, &timedOut)) {
      order = std::move(next);
    } else if (!timedOut) {
      return;
    }
    try {
      updateStream(*order);
    } catch (const std::exception& e) {
      unhandled(e.what());
    }
  }
}

void Module::updateStream(const OrderPtr& info) {
  if (info && !info->Settings) info->Settings = api::GetPreset(info->Quality);
  // Starting, restarting and stopping streams come with the stream pipeline.
}

}  // namespace platform
