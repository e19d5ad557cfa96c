#include "platform/module.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "capturing/tracking.h"
#include "config/config.h"
#include "core/clip.h"
#include "core/log.h"
#include "core/stack.h"
#include "net/url.h"
#include "platform/stream.h"

namespace platform {

namespace {

// The top-level failure handler of the control tasks.
void unhandled(std::string_view what) {
  core::Logf("Error: {}", what);
  core::PrintStackTrace();
}

std::string describe(const OrderPtr& o) { return o ? fmt::format("{}", *o) : "<nil>"; }

// Whether a running stream's order and a new one ask for different streams.
bool orderChanged(const api::StramingInfo& prev, const api::StramingInfo& next) {
  if (prev.ConferenceMode != next.ConferenceMode || prev.SourceID != next.SourceID ||
      prev.Quality != next.Quality || prev.StreamName != next.StreamName ||
      prev.EventSessionID != next.EventSessionID)
    return true;
  if (prev.ConferenceMode == "webrtc") return prev.MediaServer != next.MediaServer;
  return prev.RTMPURL != next.RTMPURL;
}

// The "settings" value of a message's data, whatever the case of its key.
const nlohmann::ordered_json* settingsOf(const nlohmann::ordered_json& data) {
  for (const auto& [k, v] : data.items()) {
    if (k.size() == 8 && std::equal(k.begin(), k.end(), "settings",
                                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return &v;
  }
  return nullptr;
}

}  // namespace

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void ConfigureLogging(const std::string& argv0) {
  core::Logger::Get().ConfigureFile(argv0, "vostrel-screensharing.log");
}

Module::Module(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args, ModuleSettings settings)
    : adapter_(std::move(adapter)), args_(std::move(args)), settings_(std::move(settings)) {
  if (!settings_.Exit) settings_.Exit = [](int status) { ExitProcess(status); };
  update_ = std::jthread([this](std::stop_token st) { updateLoop(st); });
}

Module::~Module() {
  ch_.Close();
  update_.request_stop();
  if (update_.joinable()) update_.join();
  if (stream_) stream_->Close();
  if (events_) events_->Close();
}

std::unique_ptr<Module> NewModule(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args,
                                  ModuleSettings settings) {
  ConfigureLogging(args.empty() ? std::string() : args[0]);
  core::Logf("{}", config::ProductInfo);
  return std::make_unique<Module>(std::move(adapter), std::move(args), std::move(settings));
}

void Module::Run() {
  adapter_->Run([this] { Start(); });
}

void Module::Start() {
  try {
    if (!checkLink()) {
      // A refused start exits at once, without the orderly stop.
      settings_.Exit(1);
      return;
    }
    api::ConnSettings cs;
    cs.Timeout = settings_.HTTPTimeout;
    cs.Local = args_.size() > 2 && args_[2] == "local";
    conn_ = std::make_shared<api::Conn>(link_, cs);
    cursor_ = adapter_->CreateCursor();
    sprite_ = std::make_unique<Sprite>(adapter_, SpriteWidth, SpriteHeight);
    controlLoop();
  } catch (const std::exception& e) {
    unhandled(e.what());
  } catch (...) {
    unhandled("unknown failure");
  }
  if (sprite_) sprite_->Dispose();
  Stop();
}

bool Module::checkLink() {
  std::string link = adapter_->GetLink();
  if (link.empty() && args_.size() > 1) link = args_[1];
  if (link.empty()) {
    core::Log("No data, exiting...");
    return false;
  }
  auto u = net::ParseUrl(link);
  if (!u) {
    core::Logf("Parse error: {}", core::Clip(u.error().Text()));
    return false;
  }
  if (!config::LinkAllowed(u->Scheme, u->Hostname())) {
    core::Logf("Warning: domain name '{}' is not allowed", core::Clip(u->Host));
    return false;
  }
  core::Logf("URL {}", core::Clip(link));
  link_ = link;
  return true;
}

void Module::Stop() {
  core::Log("Stopped, exiting...");
  if (events_) events_->Close();
  settings_.Exit(0);
}

void Module::controlLoop() {
  for (;;) {
    auto sources = adapter_->GetDisplaySources();
    if (!sources.empty()) {
      auto drawing = sprite_->Draw(sources);
      if (!drawing.Sources.empty()) {
        api::ModuleInfo info{config::Version, std::move(drawing.Sources)};
        if (auto err = RoundTrip(info, drawing.Image); !err) {
          core::Logf("Error: {}", err.error().Text());
          auto status = api::AsErrorStatus(err.error());
          if (!status || status->StatusCode / 100 != 5) return;
          core::Log("Skipping 5xx error");
        }
      }
    }
    if (!events_) {
      std::this_thread::sleep_for(settings_.ReportInterval);
      continue;
    }
    bool timedOut = false;
    auto msg = events_->Input().RecvFor(settings_.ReportInterval, &timedOut);
    if (timedOut) continue;
    if (!msg) return;  // the channel has ended
    if (!handleMessage(*msg)) return;
  }
}

bool Module::handleMessage(const std::string& text) {
  OrderPtr order = sess_ ? sess_->Message : nullptr;
  std::string line;
  bool stopped = false;
  {
    std::lock_guard lock(api::OrderMutex());
    api::MessageInfo mi;
    if (auto err = api::DecodeJSON(text, mi); !err) {
      core::Logf("Error: {}", err.error().Text());
    } else if (order && !mi.Data.is_null()) {
      // The shared presets are never written: settings pushed onto an order that uses one go
      // into a copy of their own.
      if (const auto* s = mi.Data.is_object() ? settingsOf(mi.Data) : nullptr;
          s && s->is_object() && api::IsPreset(order->Settings))
        order->Settings = std::make_shared<api::StreamingSettings>(*order->Settings);
      if (auto derr = api::DecodeValue(mi.Data, *order); !derr) core::Logf("Error: {}", derr.error().Text());
    }
    line = describe(order);
    stopped = api::IsStopped(order);
  }
  core::Logf("Message: {}", core::Clip(line));
  if (stopped) {
    core::Log("Stopping");
    return false;
  }
  queue(order);
  return true;
}

// Absent orders are not queued: they carry no instruction, and letting one through would stop a
// running stream whenever a reply happens to lack its order (or, within the debounce, replace
// a real order that came just before it).
void Module::queue(const OrderPtr& order) {
  if (order) ch_.Send(order);
}

core::Status Module::RoundTrip(const api::ModuleInfo& info, const core::Image* img) {
  auto reply = conn_->RoundTrip(info);
  if (!reply) return core::Fail(reply.error());
  const auto& session = *reply;
  if (api::IsValid(session)) {
    if (!events_)
      events_ = eio::NewConn(session->MessageServerURL, {session->MessageChannel}, settings_.Events);
    if (!session->UploadURL.empty() && img != nullptr) {
      if (auto jpeg = EncodeJPEG(*img, 75); jpeg) {
        // The report does not wait for the upload.
        std::thread([conn = conn_, bytes = std::move(*jpeg), dest = session->UploadURL] {
          try {
            conn->MustUpload(bytes, dest);
          } catch (const std::exception& e) {
            unhandled(e.what());
          }
        }).detach();
      } else {
        core::Logf("Error: {}", jpeg.error().Text());
      }
    }
    sess_ = session;
    queue(session->Message);
  }
  if (!events_) return core::Fail("no valid session");
  return {};
}

capturing::DisplaySourcePtr Module::GetCapturingSource(const std::string& id,
                                                       const std::shared_ptr<api::StreamingSettings>& settings) {
  if (id == "tracking") {
    int w = 0, h = 0;
    {
      std::lock_guard lock(api::OrderMutex());
      if (settings) w = settings->Width, h = settings->Height;
    }
    return std::make_shared<capturing::TrackingSource>(adapter_->GetScreenSources(), cursor_, w, h);
  }
  for (auto& s : adapter_->GetDisplaySources())
    if (s->ID() == id) return s;
  return nullptr;
}

void Module::updateLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto order = ch_.Recv();
    if (!order) return;  // closed: the module is going away
    // A newer order within the debounce period replaces this one and is applied at once.
    bool timedOut = false;
    if (auto next = ch_.RecvFor(settings_.OrderDebounce, &timedOut)) {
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
  if (!info) return;
  bool streaming;
  std::string id;
  std::shared_ptr<api::StreamingSettings> settings;
  {
    std::lock_guard lock(api::OrderMutex());
    if (!info->Settings) info->Settings = api::GetPreset(info->Quality);
    streaming = api::IsStreaming(info);
    id = info->SourceID;
    settings = info->Settings;
  }

  if (stream_ && streaming) {
    std::string running = stream_->Source()->ID();
    OrderPtr prev = stream_->Order();
    bool changed;
    {
      std::lock_guard lock(api::OrderMutex());
      changed = !prev || (prev != info && orderChanged(*prev, *info));
    }
    if (changed || id != running || settings != streamSettings_) {
      core::Logf("Source or settings changed: {} -> {}", running, id);
      stream_->Close();
      stream_.reset();
    }
  }
  if (stream_ && !streaming) {
    core::Log("Stop streaming");
    stream_->Close();
    stream_.reset();
  }
  if (!streaming || stream_) {
    if (stream_) {
      // The stream reads these for every frame.
      OrderPtr running = stream_->Order();
      std::lock_guard lock(api::OrderMutex());
      if (running && running != info) {
        running->ShowCursor = info->ShowCursor;
        running->ShowCursorArea = info->ShowCursorArea;
      }
    }
    return;
  }

  core::Logf("Source: {}", id);
  streamSettings_ = settings;
  auto source = GetCapturingSource(id, settings);
  if (!source) {
    core::Logf("No source found: {}", id);
    return;
  }
  stream_ = settings_.NewStream ? settings_.NewStream(adapter_, cursor_, source, info)
                                : NewStream(adapter_, cursor_, source, info);
  if (stream_) stream_->Run();
}

}  // namespace platform
