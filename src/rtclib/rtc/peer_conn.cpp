/*
 * Runs one peer: ICE checks, DTLS or preset SDES keys for SRTP, and RTP/RTCP between the peer and
 * its stream, over whichever connection is current. Connections given to Serve get a reader thread
 * each, holding only a weak reference. Outgoing packets queue via Send and are written in batches
 * by one serve thread. That thread also pings, requests pictures and closes an offline peer each
 * Tick. mu_ guards the peer state and connection and qmu_ the queue, and mu_ is always taken first
 * where both are held. Negotiate must run in state "idle" before media flows. Close starts a
 * bounded drain, after which shutdown joins the readers.
 */
#include "rtclib/rtc/peer_conn.h"

#include <fmt/format.h>

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "rtclib/opt/closed.h"
#include "rtclib/opt/demux.h"
#include "rtclib/opt/id.h"
#include "rtclib/opt/recover.h"
#include "rtclib/rtc/negotiation.h"
#include "rtclib/rtc/srtp_keys.h"
#include "rtclib/rtp/text.h"
#include "rtclib/stun/errors.h"

namespace rtclib::rtc {

const core::Error ErrChannelOverflow("channel overflow");
const core::Error ErrPeerClosed("peer closed", core::ErrorKind::Closed);
const core::Error ErrPacketTooShort("packet too short");
const core::Error ErrUnsupportedPacket("unsupported packet");
const core::Error ErrStaleConnection("stale connection");
const core::Error ErrConnectionLost("connection lost");

namespace {

// What a connection's reader serves: the peer while it exists. The reader must not own the
// peer, or the peer would only go when the remote side stops sending.
class peerRef : public Peer {
 public:
  // A weak pointer, so a live reader thread never keeps the peer alive.
  explicit peerRef(std::weak_ptr<PeerConn> p) : p_(std::move(p)) {}
  std::string ID() const override {
    auto p = p_.lock();
    // Once the peer is gone the ID is empty.
    return p ? p->ID() : std::string();
  }
  void SetID(std::string id) override {
    if (auto p = p_.lock()) p->SetID(std::move(id));
  }
  core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn& conn) override {
    auto p = p_.lock();
    // The error ends the reader, since a Peer error ends the connection's reader.
    if (!p) return core::Fail(ErrPeerClosed);
    return p->ServePacket(packet, conn);
  }

 private:
  std::weak_ptr<PeerConn> p_;
};

rtp::WallTime wallNow() {
  // Wall-clock time in nanoseconds, for recorded packets' LocalTime.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A fresh SDES master key and salt for every peer: one key for two sessions with the same SSRC
// would repeat the keystream.
std::array<uint8_t, 30> newMasterKey() {
  std::array<uint8_t, 30> k{};
  // RAND_bytes gives 1 on success; any other result aborts rather than going on with an all-zero
  // key.
  if (RAND_bytes(k.data(), int(k.size())) != 1) {
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  return k;
}

// At most the first 64 bytes, two hex digits each; a 100-byte packet gives 128 characters followed
// by "...".
std::string hexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size() && i < 64; i++) fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  if (b.size() > 64) out += "...";
  return out;
}

}  // namespace

std::shared_ptr<PeerConn> PeerConn::New(std::shared_ptr<Transport> transport,
                                        std::shared_ptr<rtc::Stream> stream, const PeerRequest* request,
                                        PeerSettings settings) {
  std::shared_ptr<PeerConn> p(new PeerConn(transport, std::move(stream), request, std::move(settings)));
  // The peer must be added before the logger is made, since addPeer assigns the ID the logger is
  // named after.
  if (transport) transport->addPeer(p);  // assigns the ID
  p->Log = opt::Logger::Peer(p->ID());
  if (request != nullptr) {
    if (auto it = request->Header.find("User-Agent"); it != request->Header.end() && !it->second.empty())
      p->Log.Printf("agent: {}", it->second);
  }
  if (p->Stream) {
    if (!p->Stream->Room.empty()) p->Log.Printf("room: {}", p->Stream->Room);
    p->Log.Printf("stream: {}", p->Stream->Name);
  }
  // The task holds a raw pointer; the destructor's Wait joins it before any member is destroyed.
  p->serve_ = std::thread([raw = p.get()] { raw->serve(); });
  return p;
}

PeerConn::PeerConn(std::shared_ptr<Transport> transport, std::shared_ptr<rtc::Stream> stream,
                   const PeerRequest* request, PeerSettings settings)
    : Stream(std::move(stream)),
      Request(request != nullptr ? *request : PeerRequest{}),
      settings_(std::move(settings)),
      password_(opt::NewID(22)),
      transport_(transport),
      id_(opt::NewID(16)),
      ice_(settings_.Agent),
      rtp_(*this),
      master_(newMasterKey()) {
  // A connection chosen by ICE takes the same path as one given to Serve.
  ice_.GotConn = [this](const stun::Agent::ConnPtr& c) { setConn(c); };
  dtls_.GotKeyExporter = [this](dtls::KeyExporter e) { setKeyExporter(e); };
  rtp_.ServeRTP = [this](const std::shared_ptr<rtp::Source>& s, rtp::RTP& p) { return serveRTP(s, p); };
  rtp_.ServeRTCP = [this](const std::shared_ptr<rtp::Source>& s, rtp::RTCP& p) { return serveRTCP(s, p); };
  // A packet from an SSRC the session does not know yet gets a source holding only that SSRC.
  rtp_.NewSource = [](uint32_t ssrc) {
    auto s = std::make_shared<rtp::Source>();
    s->SSRC = ssrc;
    return s;
  };
}

PeerConn::~PeerConn() {
  (void)Close();
  Wait();
}

std::string PeerConn::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}

void PeerConn::SetID(std::string id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
}

std::string PeerConn::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

// ---- the queue and the serve task ----

core::Status PeerConn::Usable() const {
  std::lock_guard lock(qmu_);
  return usable();
}

// The caller holds qmu_. lost_ is checked before closing_, so a peer closed after losing its
// connection still reports the loss, e.g. "connection lost: closed by remote".
core::Status PeerConn::usable() const {
  // Nothing queued now would ever be written: the caller learns at once, not at liveness, and
  // learns why even when the liveness rule closed the peer since.
  if (lost_) return core::Fail(core::Error(ErrConnectionLost.Text() + ": " + lost_->Text()));
  if (closing_) return core::Fail(ErrPeerClosed);
  return {};
}

core::Status PeerConn::Send(const opt::PackFuncs& packers) {
  std::lock_guard lock(qmu_);
  if (auto st = usable(); !st) return st;
  const auto now = cc::Clock::now();
  for (const auto& p : packers) {
    // The check runs per packer, so an overflow leaves earlier packers queued. For example, with
    // QueueSize 4, three queued and two new packers, the first is queued and the second fails with
    // ErrChannelOverflow.
    if (queue_.size() >= settings_.QueueSize) return core::Fail(ErrChannelOverflow);
    queue_.push_back({p, now});
  }
  qcv_.notify_one();
  return {};
}

void PeerConn::serve() {
  opt::Recover([this] {
    opt::PackFuncs batch;
    batch.reserve(settings_.Batch);
    auto next = std::chrono::steady_clock::now() + settings_.Tick;
    for (;;) {
      cc::Clock::time_point oldest{}, deadline{};
      {
        std::unique_lock lock(qmu_);
        // Wakes on close, on queued work, or at the next tick, whichever comes first.
        qcv_.wait_until(lock, next, [&] { return closing_ || !queue_.empty(); });
        // After Close what is queued still goes out, within a bound: a stalled connection
        // cannot hold the close.
        const auto now = cc::Clock::now();
        // The loop ends once closing, either when nothing is left, when no drain bound is set, or
        // when the bound set by Close has passed; queued packers then go out only until that
        // bound.
        if (closing_ && (queue_.empty() || !drainUntil_ || now >= *drainUntil_)) break;
        deadline = now + settings_.WriteTimeout;
        // A write during the drain may not run past the drain bound.
        if (closing_) deadline = std::min(deadline, *drainUntil_);
        // The enqueue time of the batch's first packer is the one the meter measures delay from.
        if (!queue_.empty()) oldest = queue_.front().at;
        // At most Batch packers per round; the rest stay queued, and the wait's predicate is then
        // already true, so the next round starts at once.
        while (!queue_.empty() && batch.size() < settings_.Batch) {
          batch.push_back(std::move(queue_.front().pack));
          queue_.pop_front();
        }
      }
      // The write runs without qmu_, so Send callers are not held up by a slow connection.
      if (!batch.empty()) {
        (void)sendBulk(batch, oldest, deadline);
        batch.clear();
      }
      if (std::chrono::steady_clock::now() >= next) {
        next = std::chrono::steady_clock::now() + settings_.Tick;
        (void)Ping();
        PictureLoss();
        // Close only marks the peer closing; the loop then drains and ends on a later round.
        if (Offline()) {
          Log.Write("offline, closing");
          (void)Close();
        }
      }
    }
  });
  // Runs after the loop ends, releasing the connection and joining every reader.
  shutdown();
}

core::Status PeerConn::sendBulk(const opt::PackFuncs& batch, cc::Clock::time_point oldest,
                                cc::Clock::time_point deadline) {
  // mu_ keeps conn_ from being switched mid-write, and it is also the lock that serialises
  // FrameConn's writers. Without a connection the batch is dropped and success returned.
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  (void)conn_->SetWriteDeadline(deadline);
  auto st = conn_->Send(batch);
  if (st) {
    // Only a FrameConn reports cumulative bytes written, which the meter pairs with the oldest
    // enqueue time.
    if (auto fc = std::dynamic_pointer_cast<FrameConn>(conn_)) meter_.Wrote(fc->Written(), oldest);
  }
  if (!st) {
    lose(st.error());
    if (!opt::IsClosed(st.error())) Log.Printf("send: {}", st.error().Text());
  }
  return st;
}

// The caller holds mu_. The queue is emptied because nothing in it could reach the remote side,
// and measured_ is cleared so Backlog stops sampling the lost connection.
void PeerConn::lose(const core::Error& why) {
  drop(conn_);
  conn_.reset();
  {
    std::lock_guard lock(qmu_);
    lost_ = why;
    queue_.clear();
    measured_.reset();
  }
}

// The state is copied under qmu_ and the meter sampled after releasing it; the shared_ptr keeps
// the connection alive meanwhile. Without a measured connection, written is 0 and unacked unknown.
cc::Backlog PeerConn::Backlog(cc::Clock::time_point now) {
  std::shared_ptr<FrameConn> conn;
  std::optional<cc::Clock::time_point> head;
  size_t queued = 0;
  {
    std::lock_guard lock(qmu_);
    conn = measured_;
    if (!queue_.empty()) head = queue_.front().at;
    queued = queue_.size();
  }
  if (!conn) return meter_.Sample(now, 0, std::nullopt, head, queued);
  return meter_.Sample(now, conn->Written(), conn->Unacked(), head, queued);
}

void PeerConn::readerEnded(const FrameConn& conn, const core::Status& st) {
  std::lock_guard lock(mu_);
  // A reader woken by a shutdown or a switch is no news.
  if (state_ == "closed" || !conn_ || conn_.get() != &conn) return;
  // A reader that ends without an error is reported as closed by remote.
  core::Error why = st ? core::Error("closed by remote") : st.error();
  lose(why);
  Log.Printf("connection lost: {}", why.Text());
}

core::Status PeerConn::Close() {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard lock(mu_);
    // transport_ and recorder_ are taken out under the lock, so a second Close finds neither and
    // removes or closes nothing twice.
    transport = transport_.lock();
    transport_.reset();
    recorder = std::move(recorder_);
    setState("closed");
    toggleStreaming(false);
  }
  {
    std::lock_guard lock(qmu_);
    // The drain bound is set only by the first Close, so later calls cannot extend it.
    if (!closing_) drainUntil_ = cc::Clock::now() + settings_.CloseDrain;
    closing_ = true;
  }
  qcv_.notify_all();
  if (transport) {
    // From the destructor the weak pointer no longer locks, so the transport removal is skipped
    // there.
    if (auto self = weak_from_this().lock()) transport->removePeer(self);
  }
  if (recorder) recorder->Close();
  return {};
}

void PeerConn::shutdown() {
  std::shared_ptr<opt::PacketConn> conn;
  std::vector<reader> readers;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    readers = std::move(readers_);
  }
  {
    std::lock_guard lock(qmu_);
    measured_.reset();
    queue_.clear();
  }
  // Readers are woken and joined without the lock: they take it to serve a packet.
  for (auto& r : readers) r.conn->Shutdown();
  bool currentServed = false;
  for (auto& r : readers) {
    if (r.task.joinable()) r.task.join();
    (void)r.conn->Close();
    currentServed = currentServed || r.conn == conn;
  }
  if (conn && !currentServed) (void)conn->Close();
}

void PeerConn::Wait() {
  // call_once lets both the destructor and other callers wait without joining twice.
  std::call_once(joined_, [this] {
    if (serve_.joinable()) serve_.join();
  });
}

// ---- connections ----

core::Status PeerConn::Serve(std::shared_ptr<FrameConn> conn) {
  // The lock makes the state check and setConn one step, so a Close in between cannot leave a
  // connection installed on a closed peer.
  std::lock_guard lock(mu_);
  // Close makes the state "closed" before it stops the serve task.
  if (state_ == "closed") {
    (void)conn->Close();
    return core::Fail(ErrPeerClosed);
  }
  setConn(conn);
  if (conn_ != conn) return core::Fail(ErrPeerClosed);
  // The first ICE check goes out at once rather than at the next Tick.
  if (conn_) (void)ice_.Ping(*conn_);  // the first check goes out at once; its error is of no use
  auto ref = std::make_shared<peerRef>(weak_from_this());
  // The thread owns conn but only a weak reference to the peer, and readerEnded is called only if
  // the peer still exists.
  readers_.push_back(reader{conn, std::thread([conn, ref, self = weak_from_this()] {
                              auto st = conn->Serve(ref);
                              if (auto p = self.lock()) p->readerEnded(*conn, st);
                            })});
  return {};
}

// The caller holds mu_. This maps a connection back to its reader's shared pointer by address; a
// connection without a reader gives null.
std::shared_ptr<FrameConn> PeerConn::frameConn(const opt::PacketConn& conn) const {
  for (const auto& r : readers_)
    if (r.conn.get() == &conn) return r.conn;
  return nullptr;
}

void PeerConn::drop(const std::shared_ptr<opt::PacketConn>& conn) {
  // A connection with a reader is only shut down here, which ends its reader; it is closed once
  // the reader is joined (shutdown), so that no read runs on a closed descriptor.
  if (auto fc = frameConn(*conn)) {
    fc->Shutdown();
  } else {
    (void)conn->Close();
  }
}

// The caller holds mu_. Giving the current connection again changes nothing. Otherwise the old
// connection is dropped before the new one is installed, and on a closed peer the new one is
// dropped too.
void PeerConn::setConn(const std::shared_ptr<opt::PacketConn>& conn) {
  if (conn == conn_) return;
  if (conn_) drop(conn_);
  conn_.reset();
  if (state_ == "closed") {
    drop(conn);
    return;
  }
  Log.Printf("connected: {}", conn->RemoteAddr());
  conn_ = conn;
  {
    std::lock_guard lock(qmu_);
    // Clearing lost_ lets Send queue again on the new connection.
    lost_.reset();
    measured_ = std::dynamic_pointer_cast<FrameConn>(conn);
  }
  meter_.Reset();
  // Starts the FirstCheck grace that Offline gives each new connection.
  connectedAt_ = std::chrono::steady_clock::now();
  dtls_.SetConn(conn_.get());
  // Only the first connection sets up SRTP. With keys preset, the outbound cipher is built from
  // master_ and the inbound one is cipher_. Without them the state waits at "connected" for DTLS
  // to export keys. A later switch just resumes streaming.
  if (state_ != "established") {
    if (!cipher_) {
      setState("connected");
      return;
    }
    auto out = rtp::NewCipher(rtp::DefaultProtectionProfile, master_);
    if (!out) {
      Log.Printf("srtp: {}", out.error().Text());
      // A cipher failure leaves the state unchanged and streaming off.
      return;
    }
    rtp_.SetCipher(*out, cipher_);
    setState("established");
  }
  toggleStreaming(true);
}

void PeerConn::setKeyExporter(const dtls::KeyExporter& exporter) {
  auto pair = ExportSRTPKeys(dtls_.SRTPProfile(), exporter);
  if (!pair) {
    core::Logf("srtp: keys not exported: {}", pair.error().Text());
    return;
  }
  // We are the DTLS server: we send with the server keys.
  rtp_.SetCipher(pair->Server, pair->Client);
  setState("established");
  toggleStreaming(true);
}

void PeerConn::setState(const std::string& s) {
  // Repeating the same state neither logs nor fires StateChanged.
  if (s == state_) return;
  state_ = s;
  Log.Printf("state: {}", s);
  if (StateChanged) StateChanged(s);
}

void PeerConn::toggleStreaming(bool on) {
  if (!Stream) return;
  // Only a peer with receivers is an origin of the stream. It offers its receivers' formats when
  // on and is removed as an origin when off.
  if (!receivers_.empty()) {
    if (on) {
      std::vector<Format> formats;
      for (const auto& [ssrc, r] : receivers_) formats.push_back(r->Format);
      Stream->SetAvailableFormats(this, std::move(formats));
    } else {
      Stream->RemoveOrigin(this);
    }
  }
  for (const auto& [ssrc, s] : senders_) {
    // When on, only enabled senders start; when off, all stop.
    if (on && s->Enabled) {
      s->Start();
    } else {
      s->Stop();
    }
  }
}

// ---- packets ----

core::Status PeerConn::ServePacket(std::span<uint8_t> packet, opt::PacketConn& conn) {
  // mu_ is held for the whole packet, so packets are served one at a time per peer, alongside
  // sendBulk and state changes.
  std::lock_guard lock(mu_);
  auto st = servePacket(conn, packet);
  // A packet for a stale origin is accepted silently.
  if (st || st.error().Text() == ErrStaleOrigin.Text()) return {};
  // Only a connection that is no longer ours ends its reader: one packet we cannot serve is
  // dropped, or a stray byte from the remote side would cut a working connection.
  if (st.error().Text() == ErrStaleConnection.Text()) {
    Log.Write(st.error().Text());
    return st;
  }
  // Logged at 1, 2, 4, 8 ... so that a flood cannot fill the log.
  if (auto n = ++dropped_; std::has_single_bit(n))
    Log.Printf("dropped packet ({}): {}", n, st.error().Text());
  return {};
}

core::Status PeerConn::servePacket(opt::PacketConn& conn, std::span<uint8_t> b) {
  if (b.empty()) return core::Fail(ErrPacketTooShort);
  // STUN is served from any reader's connection before the current-connection check, so ICE can
  // move the peer to another connection.
  if (opt::IsSTUN(b[0])) {
    auto c = frameConn(conn);
    if (!c) return core::Fail(ErrStaleConnection);
    auto st = ice_.ServePacket(c, b);
    // STUN without credentials, such as before Negotiate set them, is ignored.
    if (!st && st.error().Text() == stun::ErrNoCreds.Text()) return {};
    return st;
  }
  // DTLS and RTP are accepted only from the current connection.
  if (!conn_ || conn_.get() != &conn) return core::Fail(ErrStaleConnection);
  if (opt::IsDTLS(b[0])) return dtls_.ServePacket(b);
  if (opt::IsRTP(b[0])) return rtp_.ServePacket(b);
  Log.Printf("unhandled packet: {}", hexDump(b));
  return core::Fail(ErrUnsupportedPacket);
}

void PeerConn::record(const rtp::RTP* rtpPacket, const rtp::RTCP* rtcpPacket) {
  if (!recorder_) return;
  encoding::wrtc::Packet rec;
  rec.Remote = true;
  rec.LocalTime = wallNow();
  if (rtpPacket != nullptr) rec.RTP = *rtpPacket;
  if (rtcpPacket != nullptr) rec.RTCP = *rtcpPacket;
  recorder_->WritePacket(rec);
}

// An unknown SSRC is logged and dropped without error.
core::Status PeerConn::serveRTP(const std::shared_ptr<rtp::Source>& source, rtp::RTP& p) {
  record(&p, nullptr);
  auto it = receivers_.find(source->SSRC);
  if (it == receivers_.end()) {
    Log.Printf("unhandled: {}", p.String());
    return {};
  }
  auto& r = *it->second;
  uint64_t seq = p.Seq;
  uint64_t prev = r.MaxSeq.load();
  // Raises MaxSeq only upward, even with concurrent updates: a failed compare_exchange_weak
  // reloads prev and the loop retries while seq is larger. With prev 10, seq 12 stores 12; seq 9
  // changes nothing.
  while (seq > prev && !r.MaxSeq.compare_exchange_weak(prev, seq)) {
  }
  if (!Stream) return {};
  return Stream->SendRTP(this, *r.Track, p);
}

void PeerConn::noteKeyframeRequest(const rtp::RTCP& p) {
  // Only payload-specific feedback is considered, and of it only PLI and FIR name the source asked
  // for.
  if (!KeyframeRequested || p.Type != rtp::TypePSFB) return;
  std::optional<uint32_t> ssrc;
  if (p.Flags == rtp::FormatPLI) {
    if (auto m = p.ParsePLI()) ssrc = m->SSRC;
  } else if (p.Flags == rtp::FormatFIR) {
    if (auto m = p.ParseFIR()) ssrc = m->SSRC;
  }
  // Only a request about a source we send counts.
  if (ssrc && senders_.contains(*ssrc)) KeyframeRequested(*ssrc);
}

core::Status PeerConn::serveRTCP(const std::shared_ptr<rtp::Source>& source, rtp::RTCP& p) {
  // The compound is split once; a broken packet behind the first leaves the ones before it.
  (void)p.ParseCompound();
  noteKeyframeRequest(p);
  for (const auto& c : p.Compound) noteKeyframeRequest(c);
  if (FeedbackReceived) {
    FeedbackReceived(p);
    for (const auto& c : p.Compound) FeedbackReceived(c);
  }

  auto it = receivers_.find(source->SSRC);
  // RTCP from a source with no receiver is not recorded.
  if (it == receivers_.end()) return {};
  core::Status result;
  if (p.Type == rtp::TypeSR) {
    rtp::SR sr;
    // Only a sender report that parses is passed on to the receiver and then to the stream.
    result = p.ParseSR(sr);
    if (result) {
      it->second->ServeSR(sr);
      if (Stream) result = Stream->SendSR(this, *it->second->Track, sr);
    }
  }
  record(nullptr, &p);
  return result;
}

// ---- negotiation ----

core::Status PeerConn::PresetKeys(std::span<const uint8_t> master) {
  // The cipher is built before locking, so a bad key leaves master_ and cipher_ unchanged.
  if (master.size() != 30) return core::Fail("srtp: master key and salt must be 30 bytes");
  auto c = rtp::NewCipher(rtp::DefaultProtectionProfile, master);
  if (!c) return core::Fail(c.error());
  std::lock_guard lock(mu_);
  std::copy(master.begin(), master.end(), master_.begin());
  cipher_ = *c;
  return {};
}

core::Status PeerConn::PresetKeys() {
  std::array<uint8_t, 30> own;
  {
    std::shared_lock lock(mu_);
    // The copy is taken under the shared lock, which is released before the call, because the
    // overload takes mu_ exclusively and the mutex cannot be upgraded.
    own = master_;
  }
  return PresetKeys(own);
}

// The caller holds mu_; tracks must outlive the returned value, which keeps only the pointer.
media::Local PeerConn::local(const media::StreamTracks* tracks) const {
  media::Local l;
  l.ID = id_;
  l.Password = password_;
  l.PresetCipher = cipher_ != nullptr;
  l.Master = master_;
  l.Fingerprint = dtls::DefaultCertificate().Fingerprint();
  if (auto t = transport_.lock()) {
    for (const auto& c : t->Candidates()) l.Candidates.push_back(c.Value);
  }
  l.Stream = tracks;
  l.Log = &Log;
  return l;
}

media::Media PeerConn::CreateMediaOffer(const std::string& mode, const std::string& mid,
                                        const media::Format& format) {
  std::shared_lock lock(mu_);
  media::StreamTracks tracks;
  if (Stream) tracks = NegotiationTracks(*Stream);
  // tracks lives until the offer is made, which is as long as the pointer in local is used.
  return media::CreateMediaOffer(local(Stream ? &tracks : nullptr), mode, mid, format);
}

core::Result<media::Session> PeerConn::Negotiate(const media::Session& remote) {
  std::lock_guard lock(mu_);
  // Any state other than "idle", including a second negotiation, is refused.
  if (state_ != "idle") return core::Fail(fmt::format("rtc: Negotiate in incorrect state: {}", state_));
  media::StreamTracks tracks;
  if (Stream) tracks = NegotiationTracks(*Stream);
  auto n = media::Negotiate(remote, local(Stream ? &tracks : nullptr));
  if (!n) return core::Fail(n.error());

  ice_.SetLocal({n->LocalUfrag, stun::Bytes(n->LocalPassword.begin(), n->LocalPassword.end())});
  ice_.SetRemote({n->RemoteUfrag, stun::Bytes(n->RemotePassword.begin(), n->RemotePassword.end())});
  dtls_.RemoteFingerprint = n->RemoteFingerprint;
  // cipher_ keeps any preset key when the negotiation brings none.
  if (n->Cipher) cipher_ = n->Cipher;
  if (Stream) {
    // A failure here returns with the state still "idle", but the ICE credentials and fingerprint
    // set above remain.
    auto made = ApplyNegotiation(*n, rtp_, *Stream, this);
    if (!made) return core::Fail(made.error());
    senders_ = std::move(made->Senders);
    receivers_ = std::move(made->Receivers);
  }
  setState("negotiated");
  // A recorder is made only when something is received; it starts with the answer and the remote
  // description.
  if (!receivers_.empty() && NewRecorder) {
    recorder_ = NewRecorder(id_);
    if (recorder_) recorder_->Start(media::Write(n->Answer), media::Write(remote));
  }
  return n->Answer;
}

// ---- liveness and feedback ----

core::Status PeerConn::Ping() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  return ice_.Ping(*conn_);
}

bool PeerConn::Offline() const {
  std::shared_lock lock(mu_);
  // A peer never connected is not offline, nor is one still within FirstCheck of its latest
  // connection.
  if (!connectedAt_) return false;
  if (std::chrono::steady_clock::now() - *connectedAt_ < settings_.FirstCheck) return false;
  return ice_.Offline();
}

void PeerConn::PictureLoss() {
  std::vector<rtp::RTCP> reports;
  {
    std::shared_lock lock(mu_);
    if (state_ != "established") return;
    for (const auto& [ssrc, r] : receivers_) {
      // Only video receivers are asked for a picture, each in one report carrying a PLI and a
      // TMMBR.
      if (Kind(r->Format) != TrackKind::Video) continue;
      reports.push_back(r->RR({r->PLI(), r->TMMBR()}));
    }
  }
  // Sending only queues; the session's maps are not changed once streaming.
  for (const auto& rr : reports) (void)rtp_.SendRTCP(&rr);
}

std::vector<std::shared_ptr<Sender>> PeerConn::Senders() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Sender>> out;
  for (const auto& [ssrc, s] : senders_) out.push_back(s);
  return out;
}

// ---- the current connection's own operations ----

std::string PeerConn::LocalAddr() const {
  std::shared_lock lock(mu_);
  return conn_ ? conn_->LocalAddr() : std::string();
}

std::string PeerConn::RemoteAddr() const {
  std::shared_lock lock(mu_);
  return conn_ ? conn_->RemoteAddr() : std::string();
}

// Without a connection there is nothing to read or write: the operations fail as on a closed
// connection, and deadlines have nothing to apply to.
core::Result<size_t> PeerConn::Read(std::span<uint8_t> buf) {
  std::shared_ptr<opt::PacketConn> c;
  {
    std::shared_lock lock(mu_);
    // The read runs without mu_, so a blocking read does not hold up packet serving or state
    // changes.
    c = conn_;
  }
  if (!c) return core::Fail(ErrPeerClosed);
  return c->Read(buf);
}

core::Result<size_t> PeerConn::Write(std::span<const uint8_t> buf) {
  // Writes take mu_ exclusively, as sendBulk does, so they never interleave with batched sends.
  std::lock_guard lock(mu_);
  if (!conn_) return core::Fail(ErrPeerClosed);
  return conn_->Write(buf);
}

core::Status PeerConn::SetDeadline(opt::Deadline t) {
  std::shared_lock lock(mu_);
  // Without a connection a deadline is accepted and ignored.
  return conn_ ? conn_->SetDeadline(t) : core::Status{};
}

core::Status PeerConn::SetReadDeadline(opt::Deadline t) {
  std::shared_lock lock(mu_);
  return conn_ ? conn_->SetReadDeadline(t) : core::Status{};
}

core::Status PeerConn::SetWriteDeadline(opt::Deadline t) {
  std::shared_lock lock(mu_);
  return conn_ ? conn_->SetWriteDeadline(t) : core::Status{};
}

}  // namespace rtclib::rtc
