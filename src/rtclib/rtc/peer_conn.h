#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "rtclib/cc/estimator.h"
#include "rtclib/dtls/conn.h"
#include "rtclib/media/attr.h"
#include "rtclib/media/negotiate.h"
#include "rtclib/media/sdp.h"
#include "rtclib/opt/logger.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/rtc/backlog.h"
#include "rtclib/rtc/frame_conn.h"
#include "rtclib/rtc/peer.h"
#include "rtclib/rtc/receiver.h"
#include "rtclib/rtc/recorder.h"
#include "rtclib/rtc/stream.h"
#include "rtclib/rtc/transport.h"
#include "rtclib/rtp/session.h"
#include "rtclib/rtp/srtp.h"
#include "rtclib/stun/agent.h"

namespace rtclib::rtc {

extern const core::Error ErrChannelOverflow;    // "channel overflow"
extern const core::Error ErrPeerClosed;         // "peer closed"
extern const core::Error ErrPacketTooShort;     // "packet too short"
extern const core::Error ErrUnsupportedPacket;  // "unsupported packet"
extern const core::Error ErrStaleConnection;    // "stale connection"
extern const core::Error ErrConnectionLost;     // "connection lost"

// Periods and sizes of a peer connection; tests shrink them.
struct PeerSettings {
  // How often the serve task pings the remote side and asks whether it is still there.
  std::chrono::milliseconds Tick = std::chrono::seconds(5);
  // How long after a connection is made the remote side has for its first connectivity check.
  // The clock starts at the connection, not at the peer's creation: the signalling exchange
  // before it may itself take seconds.
  std::chrono::milliseconds FirstCheck = std::chrono::seconds(5);
  // Packets waiting for the serve task; a full queue is an error, never a wait.
  size_t QueueSize = 1024;
  // Packets written with one write.
  size_t Batch = 20;
  // A write that takes longer drops the connection, so a stalled peer never holds the lock.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(5);
  // Close still writes what is queued for this long, so that the last pictures arrive.
  std::chrono::milliseconds CloseDrain = std::chrono::milliseconds(200);
  stun::AgentSettings Agent{};
  FrameConnSettings Frame{};
};

// What the server side knows of the signalling request that made a peer.
struct PeerRequest {
  std::multimap<std::string, std::string> Params;  // URL query values
  std::multimap<std::string, std::string> Header;
};

// One WebRTC peer: the ICE agent, the DTLS server, the RTP session with its SRTP keys, the
// senders and receivers a negotiation made, a bounded queue of outgoing packets and the serve
// task that writes them on the current connection.
//
// Lock order: mu_, then the stream's and tracks' locks (taken inside), then qmu_. Send takes
// only qmu_, so the media model may call it under its own locks. Close never waits on the queue.
class PeerConn : public opt::PacketConn, public Peer, public std::enable_shared_from_this<PeerConn> {
 public:
  // transport, stream and request may each be absent. Starts the serve task.
  static std::shared_ptr<PeerConn> New(std::shared_ptr<Transport> transport,
                                       std::shared_ptr<rtc::Stream> stream,
                                       const PeerRequest* request = nullptr, PeerSettings settings = {});
  ~PeerConn() override;
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  const std::shared_ptr<rtc::Stream> Stream;
  const PeerRequest Request;
  opt::Logger Log;  // "peer[<id>]"
  // Told of every state change, under the peer's lock. Set before the peer is used.
  std::function<void(const std::string& state)> StateChanged;
  // Makes the recorder of a negotiation that receives something. Set before Negotiate.
  NewRecorderFunc NewRecorder;
  // Told when the remote side asks for a key picture of one of our sources (picture loss
  // indication or full intra request), with that source's SSRC. Called on the connection's
  // reader under the peer's lock: it must only take note. Set before the peer is used.
  std::function<void(uint32_t ssrc)> KeyframeRequested;
  // Told of every RTCP packet received (each of a compound), for the rate control. Called on
  // the connection's reader under the peer's lock: it must only take note. Set before use.
  std::function<void(const rtp::RTCP& p)> FeedbackReceived;

  // Peer
  std::string ID() const override;
  void SetID(std::string id) override;
  core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn& conn) override;

  // PacketConn: the current connection's; "peer closed"/no effect without one.
  core::Status Close() override;
  std::string LocalAddr() const override;
  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::string RemoteAddr() const override;
  core::Status SetDeadline(opt::Deadline t) override;
  core::Status SetReadDeadline(opt::Deadline t) override;
  core::Status SetWriteDeadline(opt::Deadline t) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Queues the packers for the serve task without waiting: "channel overflow" at the first that
  // does not fit (those before it stay queued), "peer closed" after Close, "connection lost"
  // once the current connection failed (a write error, or its reader ended) until another is set.
  core::Status Send(const opt::PackFuncs& packers) override;
  // What Send would say of the peer itself, queueing nothing: "peer closed" or "connection lost".
  // A sender that sends nothing for a while (pictures held back) learns of a dead peer from it.
  core::Status Usable() const;

  // Keys travel in the SDP (SDES): our descriptions announce master (key and salt, 30 bytes;
  // by default a fresh random one of this peer), we protect what we send with it, and the peer
  // is established as soon as it is connected.
  core::Status PresetKeys(std::span<const uint8_t> master);
  core::Status PresetKeys();
  // Treats remote as the offer; our answer. Only in state "idle".
  core::Result<media::Session> Negotiate(const media::Session& remote);
  // One offered media section (see media::CreateMediaOffer) with this peer's credentials and keys.
  media::Media CreateMediaOffer(const std::string& mode, const std::string& mid, const media::Format& format);
  // Makes conn the peer's connection (closing the one before) and serves its packets on a task
  // of its own until the connection ends. "peer closed" (and conn closed) after Close.
  core::Status Serve(std::shared_ptr<FrameConn> conn);

  // A connectivity check on the current connection; no error without one.
  core::Status Ping();
  // Before the first connection: false. After it: no authorized check within FirstCheck, or the
  // remote side went silent.
  bool Offline() const;
  // Asks every video source we receive for a key picture.
  void PictureLoss();
  std::vector<std::shared_ptr<Sender>> Senders() const;
  std::string State() const;
  // What waits to reach the other side now: the queue, the socket, the bytes in flight.
  cc::Backlog Backlog(cc::Clock::time_point now);
  // Received packets that could not be served (unparseable, failed authentication, unknown kind)
  // and were dropped.
  uint64_t Dropped() const { return dropped_.load(); }
  // Waits for the serve task to end (after Close, or when the liveness rule closed the peer):
  // by then every connection is closed and every reader joined. Not from the peer's own tasks.
  void Wait();
  std::string String() const { return "peer[" + ID() + "]"; }
  const PeerSettings& Settings() const { return settings_; }

 private:
  PeerConn(std::shared_ptr<Transport> transport, std::shared_ptr<rtc::Stream> stream,
           const PeerRequest* request, PeerSettings settings);
  void serve();
  core::Status servePacket(opt::PacketConn& conn, std::span<uint8_t> b);
  void setConn(const std::shared_ptr<opt::PacketConn>& conn);
  // Takes a connection out of use (under the lock).
  void drop(const std::shared_ptr<opt::PacketConn>& conn);
  // The current connection failed: it is dropped and Send fails until another is set.
  void lose(const core::Error& why);
  core::Status usable() const;  // under qmu_
  // A connection's reader ended with st (its own failure, or a shutdown).
  void readerEnded(const FrameConn& conn, const core::Status& st);
  void setKeyExporter(const dtls::KeyExporter& exporter);
  void setState(const std::string& s);
  void toggleStreaming(bool on);
  // Writes a batch whose oldest packet was handed over at `oldest`; a write past `deadline`
  // fails.
  core::Status sendBulk(const opt::PackFuncs& batch, cc::Clock::time_point oldest,
                        cc::Clock::time_point deadline);
  void shutdown();
  core::Status serveRTP(const std::shared_ptr<rtp::Source>& source, rtp::RTP& p);
  core::Status serveRTCP(const std::shared_ptr<rtp::Source>& source, rtp::RTCP& p);
  void noteKeyframeRequest(const rtp::RTCP& p);
  // Hands a received packet to the recorder, if there is one.
  void record(const rtp::RTP* rtpPacket, const rtp::RTCP* rtcpPacket);
  media::Local local(const media::StreamTracks* tracks) const;
  std::shared_ptr<FrameConn> frameConn(const opt::PacketConn& conn) const;

  const PeerSettings settings_;
  const std::string password_;
  std::weak_ptr<Transport> transport_;

  mutable std::shared_mutex mu_;
  std::string id_;                         // guarded by mu_
  std::string state_ = "idle";             // guarded by mu_
  std::shared_ptr<opt::PacketConn> conn_;  // guarded by mu_: the current connection
  std::optional<std::chrono::steady_clock::time_point> connectedAt_;  // guarded by mu_
  stun::Agent ice_;                                                   // guarded by mu_
  dtls::Conn dtls_;                                                   // guarded by mu_
  rtp::Session rtp_;                                                  // its maps: guarded by mu_
  std::shared_ptr<rtp::Cipher> cipher_;                      // guarded by mu_: incoming keys known in advance
  std::array<uint8_t, 30> master_;                           // guarded by mu_: our SDES key and salt
  std::map<uint32_t, std::shared_ptr<Receiver>> receivers_;  // guarded by mu_
  std::map<uint32_t, std::shared_ptr<Sender>> senders_;      // guarded by mu_
  std::shared_ptr<Recorder> recorder_;                       // guarded by mu_
  struct reader {
    std::shared_ptr<FrameConn> conn;
    std::thread task;
  };
  std::vector<reader> readers_;  // guarded by mu_

  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  struct queued {
    opt::PackFunc pack;
    cc::Clock::time_point at;  // handed over
  };
  std::deque<queued> queue_;                         // guarded by qmu_
  bool closing_ = false;                             // guarded by qmu_
  std::optional<cc::Clock::time_point> drainUntil_;  // guarded by qmu_: set by Close
  std::shared_ptr<FrameConn> measured_;              // guarded by qmu_: the connection whose backlog counts
  BacklogMeter meter_;
  std::optional<core::Error> lost_;  // guarded by qmu_: why the current connection failed

  std::atomic<uint64_t> dropped_{0};

  std::thread serve_;  // started by New, joined by Wait or the destructor
  std::once_flag joined_;
};

// The client's signalling exchange: POSTs offer to url, reads the answer, negotiates it and
// connects to the answer's TCP candidate. The peer is not closed on failure.
struct DialSettings {
  // The whole exchange, connection included.
  std::chrono::milliseconds Timeout = std::chrono::seconds(15);
  // The most answer bytes read.
  size_t MaxAnswer = 64 * 1024;
  // The kernel's send buffer of the media connection (the kernel doubles it): small, so that a
  // slow link shows as the peer's backlog within a fraction of a second.
  int SocketSendBuffer = 32 * 1024;
};
core::Result<media::Session> Dial(PeerConn& peer, const std::string& url, const std::string& agent,
                                  const media::Session& offer, const DialSettings& settings = {});

// The first "tcp" candidate of a description (session level first, then each media section);
// a "udp" candidate cannot be reached over TCP and is skipped. "bad candidate attribute" when
// there is none.
core::Result<media::CandidateAttr> TCPCandidate(const media::Session& answer);

}  // namespace rtclib::rtc
