#include "platform/module.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "capturing/tracking.h"
#include "config/config.h"
#include "core/clip.h"
#include "core/log.h"
#include "core/failure.h"
#include "net/url.h"

namespace platform {

namespace {

std::string describe(const OrderPtr& o) { return o ? fmt::format("{}", *o) : "<nil>"; }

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

void ConfigureLogging(const std::string& argv0) {
  core::Logger::Get().ConfigureFile(argv0, "vostrel-screensharing.log");
}

Module::Module(std::shared_ptr<capturing::Adapter> adapter, std::vector<std::string> args, ModuleSettings settings)
    : adapter_(std::move(adapter)), args_(std::move(args)), settings_(std::move(settings)) {
  if (!settings_.Exit) settings_.Exit = [](int status) { core::ExitProcess(status); };
  update_ = std::jthread([this](std::stop_token st) { updateLoop(st); });
  uploader_ = std::jthread([this] { uploadLoop(); });
}

// The tasks end first (no order is applied and no sprite posted any more), then the stream
// and the message channel close.
Module::~Module() {
  ch_.Close();
  uploads_.Close();
  update_.request_stop();
  if (update_.joinable()) update_.join();
  if (uploader_.joinable()) uploader_.join();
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

std::shared_ptr<capturing::Cursor> Module::cursor() const {
  std::lock_guard lock(cursorMu_);
  return cursor_;
}

void Module::Start() {
  bool ordered = false;
  bool refused = false;
  core::Guard([&] {
    if (!checkLink()) {
      refused = true;
      return;
    }
    api::ConnSettings cs;
    cs.Timeout = settings_.HTTPTimeout;
    cs.Local = args_.size() > 2 && args_[2] == "local";
    conn_ = std::make_shared<api::Conn>(link_, cs);
    {
      std::lock_guard lock(cursorMu_);
      cursor_ = adapter_->CreateCursor();
    }
    sprite_ = std::make_unique<Sprite>(adapter_, SpriteWidth, SpriteHeight);
    ordered = controlLoop();
  });
  if (refused) {
    // A refused start exits at once, without the orderly stop.
    settings_.Exit(ExitRefused);
    return;
  }
  if (sprite_) sprite_->Dispose();
  Stop(ordered ? ExitOrdered : ExitFailed);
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
  // The parser reads schemes in lower case.
  if (u->Scheme != "http" && u->Scheme != "https") {
    core::Logf("Warning: scheme '{}' is not allowed, only http and https", core::Clip(u->Scheme));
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

void Module::Stop(int status) {
  // The share ends before the program does, so that its publisher takes leave of the server (a
  // WHIP session resource is deleted) within the stream's own bounded close. The update task
  // ends first: it alone starts streams.
  ch_.Close();
  update_.request_stop();
  if (update_.joinable() && update_.get_id() != std::this_thread::get_id()) update_.join();
  if (stream_) stream_->Close();
  // Nothing is uploaded after the farewell: the sprites handed over go out first, in a bounded
  // time (what is left then ends with the process).
  uploads_.Close();
  {
    std::unique_lock lock(uploadMu_);
    uploadDone_.wait_for(lock, settings_.UploadWait, [&] { return uploaderEnded_; });
  }
  core::Log("Stopped, exiting...");
  if (events_) events_->Close();
  settings_.Exit(status);
}

bool Module::controlLoop() {
  for (;;) {
    auto sources = adapter_->GetDisplaySources();
    if (!sources.empty()) {
      auto drawing = sprite_->Draw(sources);
      if (!drawing.Sources.empty()) {
        api::ModuleInfo info{config::Version, std::move(drawing.Sources)};
        if (auto err = RoundTrip(info, drawing.Image); !err) {
          core::Logf("Error: {}", err.error().Text());
          auto status = api::AsErrorStatus(err.error());
          if (!status || status->StatusCode / 100 != 5) return false;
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
    if (!msg) return false;  // the channel has ended without a stop order
    // Messages that came while the report was on its way all go into the next report: each is
    // applied in turn, the order is queued once, and one report follows.
    bool any = false;
    for (; msg; msg = events_->Input().TryRecv()) {
      if (msg->empty()) continue;  // a wake-up with nothing to apply: the report alone
      if (!applyMessage(*msg)) return true;
      any = true;
    }
    if (any) queue(sess_ ? sess_->Message : nullptr);
  }
}

bool Module::applyMessage(const std::string& text) {
  OrderPtr order = sess_ ? sess_->Message : nullptr;
  std::string line;
  bool stopped = false;
  {
    std::lock_guard lock(orderMu_);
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
    openChannel(*session);
    uploadSprite(*session, img);
    sess_ = session;
    queue(session->Message);
  }
  if (!events_) return core::Fail("no valid session");
  return {};
}

// The first valid session names the channel for the program's life: later sessions never
// replace it.
void Module::openChannel(const api::SessionInfo& session) {
  if (!events_) events_ = eio::NewConn(session.MessageServerURL, {session.MessageChannel}, settings_.Events);
}

// The report does not wait for the upload: the upload task posts the sprite meanwhile.
void Module::uploadSprite(const api::SessionInfo& session, const core::Image* img) {
  if (session.UploadURL.empty() || img == nullptr) return;
  auto jpeg = EncodeJPEG(*img, 75);
  if (!jpeg) {
    core::Logf("Error: {}", jpeg.error().Text());
    return;
  }
  // A slow upload server must not keep the page on stale thumbnails: the newest sprite stays.
  (void)uploads_.SendDroppingOldest(Upload{std::move(*jpeg), session.UploadURL});
}

void Module::uploadLoop() {
  while (auto up = uploads_.Recv()) {
    // Only started programs upload, and they have their connection by then.
    core::Guard([&] {
      if (conn_) conn_->MustUpload(up->Bytes, up->Dest);
    });
  }
  std::lock_guard lock(uploadMu_);
  uploaderEnded_ = true;
  uploadDone_.notify_all();
}

capturing::DisplaySourcePtr Module::GetCapturingSource(const std::string& id,
                                                       const std::shared_ptr<api::StreamingSettings>& settings) {
  if (id == "tracking") {
    int w = settings ? settings->Width : 0, h = settings ? settings->Height : 0;
    return std::make_shared<capturing::TrackingSource>(adapter_->GetScreenSources(), cursor(), w, h);
  }
  for (auto& s : adapter_->GetDisplaySources())
    if (s->ID() == id) return s;
  return nullptr;
}

void Module::updateLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto order = ch_.Recv();
    if (!order) return;  // closed: the module is going away
    // The cursor switches need no restart: the running stream takes them from its next frame,
    // without waiting out the debounce.
    core::Guard([&] { applySwitches(*order); });
    // A newer order within the debounce period replaces this one and is applied at once.
    bool timedOut = false;
    if (auto next = ch_.RecvFor(settings_.OrderDebounce, &timedOut)) {
      order = std::move(next);
    } else if (!timedOut) {
      return;
    }
    core::Guard([&] { updateStream(*order); });
    if (settings_.OrderApplied) settings_.OrderApplied(*order);
  }
}

Decision Module::Decide(StreamHandle* current, bool streaming, const StreamOrder& next) {
  if (!current) return streaming ? Decision::Start : Decision::Keep;
  if (!streaming) return Decision::Stop;
  bool changed = OrderChanged(current->Order(), next) || current->Source()->ID() != next.Info.SourceID;
  if (current->IsRunning()) return changed ? Decision::Restart : Decision::Keep;
  // The stream's task has ended. One whose settings could not open an encoder, or whose source
  // is gone, is not tried again with the same order: every report would only fail the same way.
  if (current->EndedForGood() && !changed) return Decision::Keep;
  return Decision::Restart;
}

void Module::applySwitches(const OrderPtr& info) {
  if (!info || !stream_) return;
  bool streaming;
  StreamOrder next;
  {
    std::lock_guard lock(orderMu_);
    streaming = api::IsStreaming(info);
    next = SnapshotOrder(*info);
  }
  if (Decide(stream_.get(), streaming, next) == Decision::Keep)
    stream_->Switches().Set(next.Info.ShowCursor, next.Info.ShowCursorArea);
}

void Module::updateStream(const OrderPtr& info) {
  if (!info) return;
  bool streaming;
  StreamOrder next;
  {
    // The record stays as the service sent it: a missing settings record, or missing fields
    // in it, take the values of the preset of the order's quality in the snapshot only, so
    // that a later change of the quality changes them too.
    std::lock_guard lock(orderMu_);
    streaming = api::IsStreaming(info);
    next = SnapshotOrder(*info);
  }
  const std::string& id = next.Info.SourceID;

  switch (Decide(stream_.get(), streaming, next)) {
    case Decision::Keep:
      // The stream reads these for every frame.
      if (stream_) stream_->Switches().Set(next.Info.ShowCursor, next.Info.ShowCursorArea);
      return;
    case Decision::Stop: {
      bool running = stream_->IsRunning();
      stream_->Close();
      stream_.reset();
      if (running) core::Log("Stop streaming");
      return;
    }
    case Decision::Restart:
      if (stream_->IsRunning())
        core::Logf("Source or settings changed: {} -> {}", stream_->Source()->ID(), id);
      else
        core::Logf("Stream has ended, starting again: {}", id);
      stream_->Close();
      stream_.reset();
      break;
    case Decision::Start:
      break;
  }

  core::Logf("Source: {}", id);
  auto source = GetCapturingSource(id, next.Info.Settings);
  if (!source) {
    core::Logf("No source found: {}", id);
    return;
  }
  auto shared = cursor();
  stream_ = settings_.NewStream ? settings_.NewStream(adapter_, shared, source, std::move(next))
                                : NewStream(adapter_, shared, source, std::move(next));
  if (!stream_) return;
  // The service hears of a closed window from the next report, which an empty text in the
  // control loop's inbox brings at once.
  stream_->OnSourceGone([events = events_] {
    if (events) (void)events->Input().TrySend(std::string());
  });
  stream_->Run();
}

}  // namespace platform
