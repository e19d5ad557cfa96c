/*
 * Records a peer's packets into a wrtc file through a bounded channel. WritePacket packs each
 * packet on the caller's thread and offers it without waiting. record, run inline by Record or on
 * the task Start creates, writes the header and then each queued body until the channel closes or
 * a write fails. started_ lets the recording run once, and ended_ makes WritePacket refuse packets
 * after it finished. Close only closes the channel, so the destructor calls Wait after it to join
 * the task.
 */
#include "rtclib/rtc/recorder.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "core/log.h"

namespace rtclib::rtc {

using encoding::wrtc::Packet;
using encoding::wrtc::Writer;

namespace {
rtp::WallTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
}  // namespace

Recorder::Recorder(std::unique_ptr<encoding::wrtc::WriteCloser> w, RecorderSettings settings,
                   std::optional<opt::Logger> log)
    : w_(std::move(w)), settings_(settings), log_(std::move(log)), ch_(settings.QueueCapacity) {}

Recorder::~Recorder() {
  Close();
  Wait();
}

void Recorder::logf(const std::string& message) const {
  if (log_)
    log_->Write(message);
  else
    core::Log(message);
}

void Recorder::Start(std::string local, std::string remote) {
  std::lock_guard lock(taskMu_);
  // A second Start is ignored while the task exists; after Wait joined it, a new task would start
  // but fail at once in record, since started_ is already set.
  if (task_.joinable()) return;
  // The start is taken here, before the caller hands in its first packet, so that no packet
  // is older than the recording.
  auto start = now();
  task_ = std::jthread([this, start, local = std::move(local), remote = std::move(remote)]() mutable {
    (void)record(start, std::move(local), std::move(remote));
  });
}

void Recorder::Wait() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

core::Status Recorder::Record(std::string local, std::string remote) {
  return record(now(), std::move(local), std::move(remote));
}

core::Status Recorder::record(rtp::WallTime start, std::string local, std::string remote) {
  // exchange returns the old value, so only the first caller, inline or on the task, goes on.
  if (started_.exchange(true)) return core::Fail("recorder: already recording");
  encoding::wrtc::WriterSettings ws;
  ws.BufferCapacity = settings_.BufferCapacity;
  ws.MaxBytes = settings_.MaxBytes;
  Writer wr(*w_, ws);
  auto st = run(wr, start, std::move(local), std::move(remote));
  if (!st) logf(fmt::format("recorder: {}", st.error().Text()));
  // Every end: what is queued is no longer wanted, the rest is flushed, the sink closed.
  ended_ = true;
  // Closing here also serves a run that stopped on a write error: later TrySend calls fail, and
  // because the channel reports closed they are not counted as drops.
  ch_.Close();
  auto flushed = wr.Flush();
  // Only the first failure becomes the result; a flush or close error after a failed run is
  // neither logged nor returned.
  if (!flushed && st) {
    logf(fmt::format("recorder: {}", flushed.error().Text()));
    st = flushed;
  }
  if (auto closed = w_->Close(); !closed && st) {
    logf(fmt::format("recorder: {}", closed.error().Text()));
    st = closed;
  }
  if (uint64_t n = dropped_.load(); n > 0) logf(fmt::format("recorder: {} packets dropped", n));
  return st;
}

core::Status Recorder::run(Writer& wr, rtp::WallTime start, std::string local, std::string remote) {
  encoding::wrtc::Header h;
  h.LocalTime = start;
  h.Local = std::move(local);
  h.Remote = std::move(remote);
  if (auto st = wr.WriteHeader(h); !st) return st;
  while (auto p = ch_.Recv()) {
    if (auto st = wr.WritePacketBody(p->Remote, p->LocalTime, p->Body); !st) return st;
  }
  return {};
}

bool Recorder::WritePacket(const Packet& p) {
  if (ended_.load()) return false;
  queued q;
  q.Remote = p.Remote;
  q.LocalTime = p.LocalTime;
  if (p.RTP)
    p.RTP->Pack(q.Body);
  else if (p.RTCP)
    p.RTCP->Pack(q.Body);
  else
    return false;  // nothing to record
  if (!ch_.TrySend(std::move(q))) {
    // Only a full open queue counts as a loss; a packet refused because Close ran is not counted.
    if (!ch_.Closed()) dropped_++;
    return false;
  }
  std::unique_lock lock(mu_);
  // A zero start_ means no packet was queued yet, so the first accepted packet sets it; last_
  // follows each accepted packet, and refused packets change neither.
  if (start_ == rtp::WallTime{}) start_ = p.LocalTime;
  last_ = p.LocalTime;
  return true;
}

void Recorder::Close() {
  ch_.Close();
}

rtp::WallTime Recorder::StartTime() const {
  std::shared_lock lock(mu_);
  return start_;
}

rtp::WallTime Recorder::LastTime() const {
  std::shared_lock lock(mu_);
  return last_;
}

std::string RecordingName(rtp::WallTime t, std::string_view id) {
  // Floored to whole seconds and formatted in UTC, so a time of 12:34:56.9 gives the time part
  // 123456.
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The id is the library's own, but only its file-name-safe characters are kept.
  std::string safe;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')
      safe.push_back(c);
  // Other characters are dropped, so an id of "a/b c" gives "abc".
  return fmt::format("wrtc-{}-{}.wrtc", stamp, safe);
}

NewRecorderFunc FileRecorders(FileRecorderSettings settings) {
  return [settings](std::string_view id) -> std::shared_ptr<Recorder> {
    std::filesystem::path path = std::filesystem::path(settings.Dir) / RecordingName(now(), id);
    auto f = encoding::wrtc::CreateFile(path.string());
    // The logger is made before the file is checked, so a creation failure is logged under the
    // peer's id.
    auto log = opt::Logger::Peer(id);
    if (!f) {
      log.Write(fmt::format("recorder: {}", f.error().Text()));
      return nullptr;
    }
    return std::make_shared<Recorder>(std::move(*f), settings.Recorder, log);
  };
}

NewRecorderFunc RecorderHook(bool enabled, std::string dir, uint64_t maxBytes) {
  // An empty function rather than one returning null, so the peer has no hook at all.
  if (!enabled) return nullptr;
  FileRecorderSettings s;
  s.Dir = std::move(dir);
  s.Recorder.MaxBytes = maxBytes;
  return FileRecorders(std::move(s));
}

}  // namespace rtclib::rtc
