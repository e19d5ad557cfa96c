/*
 * Runs one sending WebRTC peer. An ICE agent carries the packets, a DTLS server handshake yields
 * SRTP keys, and outgoing pictures are stamped, encrypted and remembered for NACKs. All mutable
 * session state sits in `impl` behind `mu`: the agent's packet handler (receive), the timer thread
 * (run) and the public methods each take it. Feedback handlers are collected under the lock and
 * called after it is released. Close sets `closed`, wakes and joins the timer, then closes the
 * agent, after which no impl code runs from other threads.
 */
#include "rtclib/whip/peer.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "rtclib/opt/demux.h"
#include "rtclib/opt/id.h"
#include "rtclib/opt/recover.h"
#include "rtclib/rtc/srtp_keys.h"
#include "rtclib/rtp/ntp.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/srtp.h"
#include "rtclib/whip/history.h"

namespace rtclib::whip {

const core::Error ErrPassiveSetup(
    "whip: the answer's setup:passive asks us to be the DTLS client, which is not supported");
const core::Error ErrHandshakeTimeout("whip: DTLS handshake timed out");
const core::Error ErrNotConnected("whip: not connected");
// Carries ErrorKind::Closed, unlike the other errors, so callers can tell a closed peer from a
// failure.
const core::Error ErrPeerClosed("whip: peer closed", core::ErrorKind::Closed);

namespace {

using Clock = std::chrono::steady_clock;

// RTP clock rate of the video stream in ticks per second, used to extrapolate sender-report time
// stamps.
constexpr uint32_t kClockRate = 90000;
// One-byte header extensions (RFC 8285): the 0xBEDE profile, one word of length.
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr size_t kTWCCExtLen = 8;  // head 4, element 1 + 2, padding 1
// RTX payload: the original sequence number in front (RFC 4588 section 4).
constexpr size_t kOSNLen = 2;

uint32_t randomSSRC() {
  uint32_t v = 0;
  // Loops until nonzero, so neither SSRC is ever zero.
  while (v == 0) {
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1)
      throw std::runtime_error("random source failed");
  }
  return v;
}

uint16_t randomSeq() {
  uint16_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1)
    throw std::runtime_error("random source failed");
  // Low enough that the first rollover is far (RFC 3711 recommends a random start below 2^15).
  return uint16_t(v & 0x7fff);
}

rtp::WallTime wallNow() {
  // Wall-clock time in nanoseconds, the source of the NTP fields in sender reports and of RTT
  // computation.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

struct Peer::impl {
  PeerSettings settings;
  Feedback feedback;
  opt::Logger log;
  std::shared_ptr<ice::Agent> agent;
  media::Session offer;
  // Both SSRCs are drawn at construction and never change, which is why Peer::SSRC reads them
  // without the lock.
  uint32_t ssrc = randomSSRC(), rtxSSRC = randomSSRC();

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::string state = "new";                                           // guarded by mu
  std::optional<core::Error> failure;                                  // guarded by mu
  std::optional<media::StandardAnswer> answer;                         // guarded by mu
  dtls::Conn dtls;                                                     // guarded by mu
  std::shared_ptr<rtp::StreamCipher> out, rtxOut, rtcpOut;             // guarded by mu; set with the keys
  std::shared_ptr<rtp::Cipher> in;                                     // guarded by mu
  std::map<uint32_t, std::shared_ptr<rtp::StreamCipher>> rtcpIn;       // guarded by mu
  bool keyed = false, closed = false;                                  // guarded by mu
  // transportSeq starts at 0, while the media and rtx sequences start random.
  uint16_t seq = randomSeq(), rtxSeq = randomSeq(), transportSeq = 0;  // guarded by mu
  PacketHistory history;                                               // guarded by mu
  // Only the last 4096 transport-wide numbers can be matched by TWCC feedback.
  SendTimes sendTimes{4096};                                           // guarded by mu
  PeerStats stats;                                                     // guarded by mu
  // The last packet's time stamp and when it was sent, for the sender reports.
  std::optional<std::pair<rtp::Time, Clock::time_point>> lastTime;  // guarded by mu
  std::thread timer;

  explicit impl(PeerSettings s)
      : settings(std::move(s)),
        dtls(dtls::DefaultCertificate(), settings.DTLS),
        history(settings.History, settings.HistoryPackets, settings.MaxHistoryPackets) {}

  void fail(const core::Error& e) {
    // Only the first failure is kept, and none is recorded after Close, so State stays "closed".
    if (failure || closed) return;
    failure = e;
    state = "failed";
    log.Printf("failed: {}", e.Text());
    cv.notify_all();
  }

  // ---- keys ----

  void gotKeys(const dtls::KeyExporter& exporter) {
    auto pair = rtc::ExportSRTPKeys(dtls.SRTPProfile(), exporter);
    if (!pair) {
      fail(pair.error());
      return;
    }
    // We are the DTLS server: we send with the server keys.
    out = std::make_shared<rtp::StreamCipher>(pair->Server, ssrc);
    rtxOut = std::make_shared<rtp::StreamCipher>(pair->Server, rtxSSRC);
    rtcpOut = std::make_shared<rtp::StreamCipher>(pair->Server, ssrc);
    in = pair->Client;
    keyed = true;
    state = "connected";
    log.Write("keys in place");
    cv.notify_all();
  }

  // ---- sending (under mu) ----

  // The packet with our SSRC, payload type, next sequence number and, when negotiated, the
  // transport-wide sequence number; its bytes in one buffer of its own.
  rtp::RTP stamp(const rtp::RTP& p, bool rtx, uint16_t originalSeq) {
    const auto& a = *answer;
    // The extension is used only when the answer both gave an ID and accepted transport-cc.
    bool twcc = a.TransportCCID.has_value() && a.TransportCC;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    bytes->reserve((twcc ? kTWCCExtLen : 0) + (rtx ? kOSNLen : 0) + p.Payload.size());
    if (twcc) {
      core::AppendU16(*bytes, kOneByteProfile);
      core::AppendU16(*bytes, 1);
      // One-byte element header: ID in the high nibble and length minus one (1, i.e. 2 bytes) in
      // the low nibble. The transport number follows, then one zero pad byte to fill the word.
      core::AppendU8(*bytes, uint8_t(*a.TransportCCID << 4 | 1));
      // The current transportSeq is written but not advanced. put advances it for the packet that
      // carries this extension, so stamp and put must run back to back under `mu`.
      core::AppendU16(*bytes, transportSeq);
      core::AppendU8(*bytes, 0);
    }
    size_t extLen = bytes->size();
    // For rtx the payload starts with the 2-byte original sequence number, followed by the
    // original payload.
    if (rtx) core::AppendU16(*bytes, originalSeq);
    bytes->insert(bytes->end(), p.Payload.begin(), p.Payload.end());
    rtp::RTP r;
    r.Mark = p.Mark;
    r.Time = p.Time;
    r.Keyframe = p.Keyframe;
    r.CodecData = p.CodecData;
    r.Type = rtx ? *a.RTXPayload : a.Payload;
    r.SSRC = rtx ? rtxSSRC : ssrc;
    // Each call consumes one number from its stream. resend undoes this for non-rtx resends.
    r.Seq = rtx ? rtxSeq++ : seq++;
    std::shared_ptr<const std::vector<uint8_t>> held = bytes;
    // Ext and Payload both point into the shared buffer kept alive by Held, so the packet can be
    // stored in the history and copied.
    r.Ext = std::span<const uint8_t>(*held).first(extLen);
    r.Payload = std::span<const uint8_t>(*held).subspan(extLen);
    r.Held = held;
    return r;
  }

  core::Status put(const rtp::RTP& r, rtp::StreamCipher& cipher, Clock::time_point now) {
    std::vector<uint8_t> buf;
    cipher.EncryptRTP(buf, r);
    std::optional<uint16_t> wide;
    // Only packets with a header extension took a transport number, and the stored send time uses
    // that same number.
    if (!r.Ext.empty()) {
      wide = transportSeq++;
      sendTimes.Put(*wide, now, buf.size());
    }
    if (feedback.PacketSent) feedback.PacketSent(wide, now, buf.size());
    stats.Packets++;
    stats.Bytes += buf.size();
    // The copied buffer is appended into whatever buffer the agent supplies. The agent's status is
    // returned unchanged.
    return agent->Send({[&buf](std::vector<uint8_t>& b) { b.insert(b.end(), buf.begin(), buf.end()); }});
  }

  core::Status sendPicture(std::span<const rtp::RTP> packets) {
    auto now = Clock::now();
    for (const auto& p : packets) {
      auto r = stamp(p, false, 0);
      // The history gets the stamped packet, so a later plain resend repeats its exact sequence
      // and transport numbers.
      history.Put(r, now);
      if (auto st = put(r, *out, now); !st) return st;
      // Updated after each send. A failed send returns before this, so the report base stays on
      // the last packet actually sent.
      lastTime = {r.Time, now};
    }
    return {};
  }

  // Sends again what a NACK names that we still hold; the count resent.
  size_t resend(const rtp::NACK& n, size_t& asked) {
    size_t resent = 0;
    auto now = Clock::now();
    for (const auto& b : n.Nacks) {
      // i = -1 names the PID itself, and i = 0..15 name PID+i+1 when bit i of BLP is set. For
      // example, PID 100 with BLP 0x0005 asks for 100, 101 and 103.
      for (int i = -1; i < 16; i++) {
        if (i >= 0 && (b.BLP() & (1u << i)) == 0) continue;
        uint16_t s = uint16_t(b.PID() + (i + 1));
        // Every named number counts as asked, whether or not it is still held.
        asked++;
        const rtp::RTP* p = history.Get(s);
        if (p == nullptr) {
          stats.NackMisses++;
          continue;
        }
        core::Status st;
        // With rtx the packet goes on the rtx SSRC with a new rtx sequence number and the original
        // number in its payload.
        if (answer->RTXPayload) {
          auto r = stamp(*p, true, s);
          st = put(r, *rtxOut, now);
        } else if (answer->TransportCCID && answer->TransportCC) {
          // The same packet under a new transport-wide number, so the feedback counts it anew.
          auto r = stamp(*p, false, 0);
          // stamp already advanced seq, so this returns the number for the next new packet.
          seq--;  // the media sequence number stays the packet's own
          r.Seq = p->Seq;
          st = put(r, *out, now);
        } else {
          // Without rtx or transport-cc the stored packet is re-encrypted and sent exactly as
          // before.
          st = put(*p, *out, now);
        }
        // The first send failure stops the whole NACK, and the return value counts only what went
        // out.
        if (!st) return resent;
        stats.Retransmitted++;
        resent++;
      }
    }
    return resent;
  }

  void sendReport() {
    if (!keyed || !lastTime || failure || closed) return;
    auto now = Clock::now();
    rtp::SR sr;
    sr.NTPTime = wallNow();
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTime->second);
    // The RTP time is extrapolated from the last packet: 500 ms after it adds 45000 ticks at 90
    // kHz.
    sr.Time = rtp::Time(lastTime->first + uint32_t(elapsed.count() * kClockRate / 1000000));
    // The counters are truncated to the 32 bits an SR carries.
    sr.Packets = uint32_t(stats.Packets);
    sr.Octets = uint32_t(stats.Bytes);
    rtp::RTCP r;
    r.Type = rtp::TypeSR;
    r.SSRC = ssrc;
    r.PayloadFunc = [sr](std::vector<uint8_t>& b) { sr.Pack(b); };
    std::vector<uint8_t> buf;
    rtcpOut->EncryptRTCP(buf, r);
    (void)agent->Send({[&buf](std::vector<uint8_t>& b) { b.insert(b.end(), buf.begin(), buf.end()); }});
  }

  // ---- receiving ----

  void receive(std::span<uint8_t> b) {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(mu);
      if (closed || b.empty()) return;
      if (opt::IsDTLS(b[0])) {
        if (auto st = dtls.ServePacket(b); !st) log.Printf("dtls: {}", st.error().Text());
        return;
      }
      // Besides DTLS, only RTCP is handled, and only once keys are in place. Incoming RTP and
      // anything else is dropped.
      if (!opt::IsRTP(b[0]) || !keyed || !rtp::IsRTCP(b)) return;
      auto sender = rtp::SSRC(b);
      if (!sender) return;
      auto& c = rtcpIn[*sender];
      // A cipher for each remote sender SSRC is created on first use and kept in rtcpIn for later
      // packets.
      if (!c) c = std::make_shared<rtp::StreamCipher>(in, *sender);
      auto p = rtp::ParseRTCP(b, c.get());
      if (!p) return;
      (void)p->ParseCompound();
      serveRTCP(*p, told);
      for (auto& q : p->Compound) serveRTCP(q, told);
    }
    // Told outside the lock: a handler may ask the peer for its stats.
    for (auto& t : told) t();
  }

  void serveRTCP(rtp::RTCP& p, std::vector<std::function<void()>>& told) {
    if (p.Type == rtp::TypeRTPFB && p.Flags == rtp::FormatNACK) {
      auto n = p.ParseNACK();
      // NACKs about other SSRCs, including our rtx SSRC, are ignored.
      if (!n || n->SSRC != ssrc) return;
      size_t asked = 0;
      size_t resent = resend(*n, asked);
      stats.Nacks++;
      stats.NackedPackets += asked;
      // The counts are captured by value, because the handler runs after the lock is released.
      if (feedback.Nack) told.push_back([f = feedback.Nack, asked, resent] { f(asked, resent); });
    } else if (p.Type == rtp::TypeRTPFB && p.Flags == rtp::FormatTWCC) {
      auto t = p.ParseTWCC();
      if (!t || !feedback.TransportFeedback) return;
      // Matches each reported transport number against sendTimes to get send time and size.
      auto results = TransportResults(*t, sendTimes);
      told.push_back([f = feedback.TransportFeedback, results = std::move(results)] { f(results); });
    } else if (p.Type == rtp::TypePSFB && (p.Flags == rtp::FormatPLI || p.Flags == rtp::FormatFIR)) {
      uint32_t media = 0;
      if (p.Flags == rtp::FormatPLI) {
        if (auto m = p.ParsePLI()) media = m->SSRC;
      } else if (auto m = p.ParseFIR()) {
        media = m->SSRC;
      }
      // Some receivers leave the media source of a PLI zero.
      if (media != ssrc && media != 0) return;
      (p.Flags == rtp::FormatPLI ? stats.PLIs : stats.FIRs)++;
      if (feedback.KeyframeRequested) told.push_back(feedback.KeyframeRequested);
    } else if (p.Type == rtp::TypePSFB && p.Flags == rtp::FormatREMB) {
      auto r = p.ParseREMB();
      if (r && feedback.REMB) told.push_back([f = feedback.REMB, bps = r->BR] { f(bps); });
    } else if (p.Type == rtp::TypeRR || p.Type == rtp::TypeSR) {
      std::vector<rtp::ReportBlock> blocks;
      if (p.Type == rtp::TypeRR) {
        rtp::RR rr;
        if (!p.ParseRR(rr)) return;
        blocks = rr.Reports;
      } else {
        rtp::SR sr;
        if (!p.ParseSR(sr)) return;
        blocks = sr.Reports;
      }
      for (const auto& b : blocks) {
        if (b.SSRC != ssrc || !feedback.ReceiverReport) continue;
        std::optional<std::chrono::nanoseconds> rtt;
        // A LastSR of zero means no SR was received yet, so no RTT is given.
        if (b.LastSR != 0) {
          // The middle 32 bits of the NTP time now, less the echoed report time and the delay.
          uint32_t now = uint32_t(rtp::NTPValue(wallNow()) >> 16);
          // The 16.16 fixed-point seconds are turned into nanoseconds. A difference of 65536 is
          // one second, and the unsigned subtraction handles wrap.
          auto since = std::chrono::nanoseconds(int64_t(uint32_t(now - b.LastSR)) * 1000000000 / 65536);
          // RTT is the time since our SR less the receiver's delay. If the delay is not smaller,
          // RTT stays unknown.
          if (since > b.DelaySR) rtt = since - b.DelaySR;
        }
        told.push_back([f = feedback.ReceiverReport, b, rtt] { f(b, rtt); });
      }
    }
  }

  // ---- the timer task: DTLS repeats and sender reports ----

  void run() {
    // The lock is held except while waiting in wait_until, so DTLS timeouts and reports run
    // serialized with receive and the public methods.
    std::unique_lock lock(mu);
    auto nextReport = Clock::now() + settings.ReportInterval;
    while (!closed) {
      auto now = Clock::now();
      if (auto st = dtls.HandleTimeout(now); !st) log.Printf("dtls: {}", st.error().Text());
      if (now >= nextReport) {
        nextReport = now + settings.ReportInterval;
        sendReport();
      }
      auto until = nextReport;
      // The thread sleeps until the earlier of the next report and the next DTLS retransmit.
      // Close's notify ends the wait early.
      if (auto t = dtls.NextTimeout(); t && *t < until) until = *t;
      cv.wait_until(lock, until);
    }
  }
};

core::Result<std::shared_ptr<Peer>> Peer::New(PeerSettings settings, Feedback feedback) {
  // impl is created before the agent, whose handlers capture this raw pointer. The Peer later owns
  // impl and closes the agent before impl is destroyed.
  auto p = std::make_unique<impl>(std::move(settings));
  p->feedback = std::move(feedback);
  std::string id = opt::NewID(16);
  p->log = opt::Logger::Peer(id);
  auto raw = p.get();
  ice::AgentHandlers h;
  h.Packet = [raw](std::span<uint8_t> b) { raw->receive(b); };
  h.Failed = [raw](const core::Error& e) {
    std::lock_guard lock(raw->mu);
    raw->fail(e);
  };
  // Creating the agent gathers the local candidates that the offer lists below.
  auto agent = ice::Agent::New(raw->settings.ICE, h, raw->log);
  if (!agent) return core::Fail(agent.error());
  raw->agent = *agent;

  media::StandardOffer o;
  o.SessionName = id;
  o.Ufrag = raw->agent->LocalCreds().ufrag;
  o.Password =
      std::string(raw->agent->LocalCreds().password.begin(), raw->agent->LocalCreds().password.end());
  o.Fingerprint = dtls::DefaultCertificate().Fingerprint();
  o.ProfileLevelID = raw->settings.ProfileLevelID;
  o.SSRC = raw->ssrc;
  o.RTXSSRC = raw->rtxSSRC;
  // When rtx is not offered, RTXPayload is set to 0 for the offer.
  if (!raw->settings.OfferRTX) o.RTXPayload = 0;
  for (const auto& c : raw->agent->LocalCandidates()) o.Candidates.push_back(c.Attr());
  raw->offer = media::CreateStandardOffer(o);

  // DTLS records travel over the agent. The key exporter callback switches the session to
  // "connected" in gotKeys.
  raw->dtls.SetConn(raw->agent.get());
  raw->dtls.GotKeyExporter = [raw](dtls::KeyExporter e) { raw->gotKeys(e); };
  // The timer starts only now, after every field it reads has been set.
  raw->timer = std::thread([raw] { opt::Recover([raw] { raw->run(); }); });
  return std::shared_ptr<Peer>(new Peer(std::move(p), id));
}

Peer::Peer(std::unique_ptr<impl> p, std::string id) : p_(std::move(p)), id_(std::move(id)) {}

Peer::~Peer() {
  Close();
}

media::Session Peer::Offer() const {
  return p_->offer;
}

core::Status Peer::SetAnswer(const media::Session& answer) {
  // Parsing happens without the lock. Only storing the answer needs it.
  auto a = media::ParseStandardAnswer(answer);
  if (!a) return core::Fail(a.error());
  // Our DTLS is the server's; a client role would be a second handshake of its own.
  if (a->Setup == "passive") return core::Fail(ErrPassiveSetup);
  std::lock_guard lock(p_->mu);
  if (p_->closed) return core::Fail(ErrPeerClosed);
  // The fingerprint is stored for the DTLS handshake, which begins during Connect.
  p_->dtls.RemoteFingerprint = a->Fingerprint;
  p_->answer = std::move(*a);
  return {};
}

core::Status Peer::Connect(std::stop_token stop) {
  stun::Creds remote;
  std::vector<ice::Candidate> candidates;
  {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return core::Fail(ErrPeerClosed);
    if (!p_->answer) return core::Fail(ErrNotConnected);
    remote.ufrag = p_->answer->Ufrag;
    remote.password = stun::Bytes(p_->answer->Password.begin(), p_->answer->Password.end());
    for (const auto& c : p_->answer->Candidates)
      if (auto ic = ice::FromAttr(c)) candidates.push_back(*ic);
    p_->state = "connecting";
  }
  // The deadline is taken before ICE starts, so ConnectTimeout covers both ICE and the handshake.
  auto deadline = Clock::now() + p_->settings.ConnectTimeout;
  if (auto st = p_->agent->Start(remote, candidates); !st) return st;
  if (auto st = p_->agent->WaitConnected(stop); !st) return st;
  p_->log.Printf("ice: connected {}", p_->agent->Selected()->String());
  std::unique_lock lock(p_->mu);
  // Waits for keys, a failure or Close, and also returns on the deadline or a stop request.
  bool done = p_->cv.wait_until(lock, stop, deadline, [&] { return p_->keyed || p_->failure || p_->closed; });
  if (p_->failure) return core::Fail(*p_->failure);
  if (p_->closed) return core::Fail(ErrPeerClosed);
  if (!done || !p_->keyed) {
    // A stop request is reported as a closed peer without marking the session failed.
    if (stop.stop_requested()) return core::Fail(ErrPeerClosed);
    // Only a real timeout marks the session failed, so later SendPicture calls return the same
    // error.
    p_->fail(ErrHandshakeTimeout);
    return core::Fail(ErrHandshakeTimeout);
  }
  return {};
}

core::Status Peer::SendPicture(std::span<const rtp::RTP> packets) {
  std::lock_guard lock(p_->mu);
  // A failure is reported ahead of closed and not-connected, so callers see the cause.
  if (p_->failure) return core::Fail(*p_->failure);
  if (p_->closed) return core::Fail(ErrPeerClosed);
  if (!p_->keyed) return core::Fail(ErrNotConnected);
  return p_->sendPicture(packets);
}

void Peer::Close() {
  {
    std::lock_guard lock(p_->mu);
    // A second Close returns here, which makes Close idempotent.
    if (p_->closed) return;
    p_->closed = true;
    p_->state = "closed";
  }
  p_->cv.notify_all();
  // The join happens after the lock is released, because run must retake mu to see `closed` and
  // exit.
  if (p_->timer.joinable()) p_->timer.join();
  // The agent's readers and timer end before it returns: no handler runs after this.
  (void)p_->agent->Close();
}

std::optional<core::Error> Peer::Failure() const {
  std::lock_guard lock(p_->mu);
  return p_->failure;
}

std::string Peer::State() const {
  std::lock_guard lock(p_->mu);
  return p_->state;
}

PeerStats Peer::Stats() const {
  std::lock_guard lock(p_->mu);
  return p_->stats;
}

uint32_t Peer::SSRC() const {
  return p_->ssrc;
}

std::optional<media::StandardAnswer> Peer::Answer() const {
  std::lock_guard lock(p_->mu);
  return p_->answer;
}

}  // namespace rtclib::whip
