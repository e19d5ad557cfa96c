/*
 * Implements the media fan-out. A Stream accepts packets and sender reports only from its current
 * origin, counts their bytes, copies them to its alias stream and passes them to the Track of the
 * packet's format. The Track classifies each packet through its bootstrap buffer, then hands it to
 * every live Sender except the publisher's own and to every Sink, and each Sender restamps payload
 * type, SSRC and timestamp for its peer. A change or loss of origin resets the alias and every
 * track, which puts each sender into reset until a key packet arrives.
 */
#include "rtclib/rtc/stream.h"

#include <fmt/format.h>

#include "core/log.h"
#include "rtclib/opt/closed.h"
#include "rtclib/opt/id.h"

namespace rtclib::rtc {

const core::Error ErrStaleOrigin("stale origin");

// Counted by Stream::SendRTP for the bitrate and by each Sender for its octet count, so a header
// of 12 bytes with 1188 payload bytes counts as 1200.
size_t PacketBytes(const rtp::RTP& p) {
  return p.HeadLen() + p.Payload.size();
}

// Sender

Sender::Sender(rtp::Session& session, std::shared_ptr<rtp::Source> local, std::shared_ptr<rtc::Track> track,
               rtc::Format format, Origin owner)
    : Session(&session),
      Local(std::move(local)),
      Track(std::move(track)),
      Format(std::move(format)),
      Owner(owner) {}

void Sender::Start() {
  // Goes through the track so that registration and the replay of its last report and bootstrap
  // packets happen under the track's exclusive lock; the sender must already be owned by a
  // shared_ptr for shared_from_this.
  Track->toggleSender(shared_from_this(), true);
}

void Sender::Stop() {
  Track->toggleSender(shared_from_this(), false);
}

void Sender::SetReset() {
  std::lock_guard lock(mu_);
  reset_ = true;
}

Sender::State Sender::Snapshot() const {
  std::lock_guard lock(mu_);
  return State{packets_, octets_, reset_, last_, offset_};
}

void Sender::Restore(const State& s) {
  std::lock_guard lock(mu_);
  packets_ = s.Packets;
  octets_ = s.Octets;
  reset_ = s.Reset;
  last_ = s.Last;
  offset_ = s.Offset;
  // A restored state never sits inside a time-0 picture, so the next such packet starts a fresh
  // one.
  zeroPicture_ = false;
}

core::Status Sender::SendRTP(const rtp::RTP& p) {
  // Codec data counts as key too, so parameter sets pass the KeyframeOnly and reset gates below.
  const bool key = p.Keyframe || p.CodecData;
  rtp::RTP out;
  {
    std::lock_guard lock(mu_);
    if (!key && KeyframeOnly.load() == 1) return {};
    // After a reset the receiver can only pick up at a key picture.
    if (!key && reset_) return {};
    // Only packets that pass the gates are counted; both counters wrap at 2^32 and feed the sender
    // report.
    packets_++;
    octets_ += uint32_t(PacketBytes(p));

    // All in 32-bit wrap-around arithmetic.
    const auto half = rtp::Time(Format.ClockRate / 2);
    rtp::Time t;
    if (p.Type == 0 && p.Time == 0) {
      // A picture without a time of its own goes half a second after the last one sent. All
      // its packets share that time, and the pictures after it continue from there, so it
      // neither splits into several times nor lands after its successors. It starts a new
      // segment as a reset's key packet would.
      t = zeroPicture_ ? last_ : rtp::Time(last_ + half);
      // The packet's own time is 0, so setting offset_ to t makes the later pictures continue from
      // this one.
      offset_ = t;
      reset_ = false;
      // With last_ 10000 at 90000 Hz, the first unmarked packet goes out at 55000 and sets this
      // flag, so the rest of the picture reuses last_ (55000) until the marked packet clears it.
      zeroPicture_ = !p.Mark;
    } else if (reset_) {
      // At 90000 Hz half is 45000: with last_ 1000 and an incoming time of 500000, t is 46000 and
      // offset_ is 46000 - 500000 modulo 2^32, so the next packet at 503000 goes out at 49000,
      // keeping the origin's spacing.
      t = last_ + half;
      offset_ = t - p.Time;
      reset_ = false;
      zeroPicture_ = false;
    } else {
      t = p.Time + offset_;
      zeroPicture_ = false;
    }
    last_ = t;

    out.Padding = p.Padding;
    out.Mark = p.Mark;
    out.Type = Format.Payload;
    out.Time = t;
    out.SSRC = Local->SSRC;
    // The payload passes through unchanged; only type, time and SSRC differ from the incoming
    // packet.
    out.Payload = p.Payload;
    out.Held = p.Held;
    out.Keyframe = p.Keyframe;
    out.CodecData = p.CodecData;
  }
  // Sent after the sender's lock is released, so the session's send does not run under it.
  return Session->SendRTP(std::move(out));
}

std::optional<rtp::RTCP> Sender::SR(const rtp::SR& report, std::vector<rtp::RTCP> list) {
  rtp::SR body = report;
  {
    std::lock_guard lock(mu_);
    // No report while waiting for the key packet, since the timestamp mapping is not known yet.
    if (reset_) return std::nullopt;
    body.Time = report.Time - offset_;
    body.Packets = packets_;
    body.Octets = octets_;
  }
  rtp::RTCP r;
  r.Type = rtp::TypeSR;
  // The RTCP report count field has 5 bits, so at most 31 blocks are announced.
  r.Flags = uint8_t(std::min<size_t>(body.Reports.size(), 31));
  r.SSRC = Local->SSRC;
  // The body is moved into the closure and packed only when the RTCP packet is serialised.
  r.PayloadFunc = [body = std::move(body)](std::vector<uint8_t>& buf) { body.Pack(buf); };
  r.Compound = std::move(list);
  return r;
}

// Track

Track::Track(const std::shared_ptr<rtc::Stream>& stream, rtc::Format format)
    : Stream(stream), StreamName(stream->Name), Format(std::move(format)), Kind(rtc::Kind(Format)) {
  Source.SSRC = rtp::NewSSRC();
  Source.CName = stream->Name;
  Source.MSID = stream->Name;
  Source.Label = opt::NewID(16);
  // Only H.264 (exactly so named) needs a decodable start for new senders.
  if (Format.Name == "H264") boot_ = std::make_unique<rtp::VideoBootstrap>();
}

core::Status Track::Append(rtp::RTP& p) {
  std::unique_lock lock(mu_);
  // Takes the exclusive lock because Add changes the buffer; SendRTP calls it before taking its
  // own shared lock.
  if (boot_) return boot_->Add(p);
  p.Keyframe = true;
  p.CodecData = true;
  return {};
}

core::Status Track::SendRTP(rtp::RTP& p, Origin from) {
  // A classification error is only logged: the packet still goes out with whatever flags Add left
  // on it.
  if (auto st = Append(p); !st) core::Logf("stream[{}] depack error {}", StreamName, st.error().Text());
  std::vector<std::shared_ptr<Sink>> failed;
  {
    std::shared_lock lock(mu_);
    for (const auto& s : senders()) {
      // Never back to the peer that published the packet.
      if (from != nullptr && s->Owner == from) continue;
      (void)s->SendRTP(p);
    }
    // A failing sink cannot be erased under the shared lock, which can't be upgraded, so it is
    // collected and dropped afterwards.
    for (const auto& k : sinks_) {
      if (auto st = k->SendRTP(Source.SSRC, p); !st) {
        if (!opt::IsClosed(st.error())) core::Log(st.error().Text());
        failed.push_back(k);
      }
    }
  }
  if (!failed.empty()) {
    std::unique_lock lock(mu_);
    for (const auto& k : failed) sinks_.erase(k);
  }
  return {};
}

core::Status Track::SendSR(const rtp::SR& report) {
  {
    std::unique_lock lock(mu_);
    // Kept so that a sender registered later gets this report at once in toggleSender.
    sr_ = report;
  }
  std::shared_lock lock(mu_);
  for (const auto& s : senders())
    if (auto r = s->SR(report)) (void)s->Session->SendRTCP(&*r);
  for (const auto& k : sinks_) (void)k->Sync(Source.SSRC, report);
  return {};
}

void Track::toggleSender(const std::shared_ptr<Sender>& s, bool on) {
  std::unique_lock lock(mu_);
  // Senders dropped without Stop are purged here, on every registration change.
  std::erase_if(senders_, [](const auto& e) { return e.second.expired(); });
  if (!on) {
    senders_.erase(s.get());
    return;
  }
  // Keyed by address, so starting the same sender twice leaves one entry.
  senders_[s.get()] = s;
  // The replay runs under the exclusive lock, so no packet from SendRTP can interleave with the
  // bootstrap packets.
  if (sr_)
    if (auto r = s->SR(*sr_)) (void)s->Session->SendRTCP(&*r);
  // The new sender starts with a decodable picture instead of waiting for the next one.
  if (boot_)
    for (const auto& p : boot_->Frames()) (void)s->SendRTP(p);
}

void Track::reset() {
  std::unique_lock lock(mu_);
  sr_.reset();
  // Runs under the stream's exclusive lock; from here each sender drops non-key packets until a
  // key packet starts its new segment.
  for (const auto& s : senders()) s->SetReset();
  for (const auto& k : sinks_) k->Reset(Source.SSRC);
}

void Track::AddSink(std::shared_ptr<Sink> s) {
  std::unique_lock lock(mu_);
  sinks_.insert(std::move(s));
}

void Track::RemoveSink(const std::shared_ptr<Sink>& s) {
  std::unique_lock lock(mu_);
  sinks_.erase(s);
}

std::shared_ptr<Track> Track::Alias() const {
  std::shared_lock lock(mu_);
  return alias_;
}

std::optional<rtp::SR> Track::LastSR() const {
  std::shared_lock lock(mu_);
  return sr_;
}

std::vector<std::shared_ptr<Sender>> Track::senders() const {
  std::vector<std::shared_ptr<Sender>> out;
  out.reserve(senders_.size());
  // Dead entries are skipped, not erased: only toggleSender prunes, since a caller here may hold
  // only the shared lock.
  for (const auto& [key, weak] : senders_)
    if (auto s = weak.lock()) out.push_back(std::move(s));
  return out;
}

size_t Track::SenderCount() const {
  std::shared_lock lock(mu_);
  return senders().size();
}

std::string Track::Bootstrap() const {
  std::shared_lock lock(mu_);
  return boot_ ? boot_->String() : "";
}

std::string Track::String() const {
  return Source.String();
}

// Stream

Stream::Stream(std::string name) : ID(opt::NewID(16)), Name(std::move(name)) {}

std::shared_ptr<Stream> NewStream(std::string name) {
  return NewStreamFormats(std::move(name), SupportedFormats());
}

std::shared_ptr<Stream> NewStreamFormats(std::string name, std::span<const Format> formats) {
  auto s = std::make_shared<Stream>(std::move(name));
  s->formats_.assign(formats.begin(), formats.end());
  // With two formats of one name, the later one's track replaces the earlier, while formats_ keeps
  // both.
  for (const auto& f : formats) s->tracks_[f.Name] = NewTrack(s, f);
  return s;
}

std::shared_ptr<Track> NewTrack(const std::shared_ptr<Stream>& stream, const Format& format) {
  return std::make_shared<Track>(stream, format);
}

std::shared_ptr<Track> Stream::TrackByName(const std::string& format) const {
  std::shared_lock lock(mu_);
  auto it = tracks_.find(format);
  return it == tracks_.end() ? nullptr : it->second;
}

std::vector<Format> Stream::Formats() const {
  std::shared_lock lock(mu_);
  return formats_;
}

std::vector<Format> Stream::Available() const {
  std::shared_lock lock(mu_);
  return available_;
}

Origin Stream::CurrentOrigin() const {
  std::shared_lock lock(mu_);
  return origin_;
}

std::optional<Format> Stream::SelectFormat(std::span<const Format> formats) const {
  std::shared_lock lock(mu_);
  return rtc::SelectFormat(formats, formats_);
}

void Stream::SetAvailableFormats(Origin origin, std::vector<Format> formats) {
  std::unique_lock lock(mu_);
  origin_ = origin;
  available_ = std::move(formats);
  // Senders resume only at a key packet from the new origin.
  reset();
}

void Stream::RemoveOrigin(Origin origin) {
  std::unique_lock lock(mu_);
  // A late removal from an origin that has already been replaced changes nothing.
  if (origin != origin_) return;
  core::Logf("remove origin: {} {}", Name, fmt::ptr(origin));
  origin_ = nullptr;
  reset();
}

void Stream::SetAlias(std::shared_ptr<Stream> alias) {
  // Checked before locking: with itself as alias, SetAvailableFormats below would take this
  // stream's lock a second time.
  if (alias.get() == this) return;  // a stream cannot feed itself
  std::unique_lock lock(mu_);
  alias_ = std::move(alias);
  for (auto& [name, t] : tracks_) {
    // A track with no same-named track in the alias gets no alias, and clearing the alias clears
    // every track's.
    auto a = alias_ ? alias_->TrackByName(name) : nullptr;
    std::unique_lock tl(t->mu_);
    t->alias_ = std::move(a);
  }
  // Makes this stream the alias's origin, which resets the alias and lets SendRTP forward with
  // this as origin.
  if (alias_) alias_->SetAvailableFormats(this, formats_);
}

void Stream::reset() {
  if (alias_) {
    // The caller already holds this stream's exclusive lock; the alias's own is taken for its
    // reset, so a chain of aliases is reset link by link.
    std::unique_lock lock(alias_->mu_);
    alias_->reset();
  }
  for (auto& [name, t] : tracks_) t->reset();
}

core::Status Stream::SendRTP(Origin origin, rtc::Track& track, rtp::RTP& p) {
  std::shared_lock lock(mu_);
  // Packets from an earlier origin are refused before they count towards the rate.
  if (origin != origin_) return core::Fail(ErrStaleOrigin);
  rate_.Add(int64_t(PacketBytes(p)));
  // The alias gets the packet first, with this stream as origin; its failure is only logged and
  // does not stop delivery here.
  if (alias_)
    if (auto a = track.Alias())
      if (auto st = alias_->SendRTP(this, *a, p); !st) core::Logf("alias: {}", st.error().Text());
  return track.SendRTP(p, origin);
}

core::Status Stream::SendSR(Origin origin, rtc::Track& track, const rtp::SR& report) {
  std::shared_lock lock(mu_);
  if (origin != origin_) return core::Fail(ErrStaleOrigin);
  if (alias_)
    if (auto a = track.Alias())
      if (auto st = alias_->SendSR(this, *a, report); !st) core::Logf("alias: {}", st.error().Text());
  return track.SendSR(report);
}

}  // namespace rtclib::rtc
