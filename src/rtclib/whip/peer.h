#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/dtls/conn.h"
#include "rtclib/ice/agent.h"
#include "rtclib/media/sdp.h"
#include "rtclib/media/whip.h"
#include "rtclib/opt/logger.h"
#include "rtclib/rtp/report_block.h"
#include "rtclib/rtp/rtp.h"

namespace rtclib::whip {

// "whip: the answer's setup:passive asks us to be the DTLS client, which is not supported"
extern const core::Error ErrPassiveSetup;
extern const core::Error ErrHandshakeTimeout;  // "whip: DTLS handshake timed out"
extern const core::Error ErrNotConnected;      // "whip: not connected"
extern const core::Error ErrPeerClosed;        // "whip: peer closed"

// Periods and sizes of a standard peer; tests shrink them.
struct PeerSettings {
  ice::AgentSettings ICE{};
  dtls::ConnSettings DTLS{};
  // ICE and the DTLS handshake together.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // What we sent is kept this long (and at least HistoryPackets packets) to answer NACKs.
  std::chrono::milliseconds History = std::chrono::milliseconds(1500);
  size_t HistoryPackets = 2048;
  // The most packets kept for retransmission, whatever their age.
  size_t MaxHistoryPackets = 16384;
  // Sender reports.
  std::chrono::milliseconds ReportInterval = std::chrono::seconds(1);
  // The H264 profile-level-id offered (the stream's).
  std::string ProfileLevelID = "42e01f";
  // Offer rtx for retransmissions (used when the answer accepts it).
  bool OfferRTX = true;
};

// One packet of the transport-wide feedback, matched with what we sent.
struct PacketResult {
  uint16_t Seq = 0;  // transport-wide sequence number
  std::chrono::steady_clock::time_point SentAt{};
  size_t Size = 0;  // bytes on the wire (SRTP)
  // The arrival time on the receiver's clock (its reference time plus deltas); none: lost.
  std::optional<std::chrono::nanoseconds> Arrival;
};

// The remote side's feedback. Called on the peer's receive task; handlers must only take note
// (no call back into the peer's Send from them is needed: NACKs are answered by the peer).
struct Feedback {
  // Picture loss indication or full intra request for our video source.
  std::function<void()> KeyframeRequested;
  // A NACK was answered: the packets asked for, and how many of them were still held and resent.
  std::function<void(size_t asked, size_t resent)> Nack;
  // Every packet handed to the network (media, retransmissions): its transport-wide number when
  // it carries one, when it went and its bytes on the wire. Called on the sending task.
  std::function<void(std::optional<uint16_t> transportSeq, std::chrono::steady_clock::time_point at,
                     size_t size)>
      PacketSent;
  // Transport-wide congestion control feedback, in the order of the transport-wide sequence.
  std::function<void(const std::vector<PacketResult>&)> TransportFeedback;
  // A receiver report block about our source, and the round-trip time it gives (when known).
  std::function<void(const rtp::ReportBlock&, std::optional<std::chrono::nanoseconds> rtt)> ReceiverReport;
  // Receiver estimated maximum bitrate, bits per second.
  std::function<void(uint64_t bps)> REMB;
};

// Counters since the start.
struct PeerStats {
  uint64_t Packets = 0, Bytes = 0;  // media packets sent, their SRTP bytes
  uint64_t Nacks = 0;               // NACK messages about our source
  uint64_t NackedPackets = 0;       // the sequence numbers they named
  uint64_t Retransmitted = 0;       // packets resent for a NACK
  uint64_t NackMisses = 0;          // packets asked for that were no longer held
  uint64_t PLIs = 0, FIRs = 0;      // key picture requests about our source
};

// A standard WebRTC sending peer of one H.264 video source: an ICE agent over UDP (and active
// TCP with RFC 4571 framing), the library's DTLS server for keys, SRTP, a send-side history
// that answers NACKs (with rtx when accepted), transport-wide sequence numbers, and sender
// reports.
//
// Use: New (gathers candidates), Offer, SetAnswer, Connect, then SendPicture per picture; Close.
// All methods may be called from any task; Close is idempotent and bounded.
class Peer {
 public:
  static core::Result<std::shared_ptr<Peer>> New(PeerSettings settings = {}, Feedback feedback = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The offer (the same description on every call).
  media::Session Offer() const;
  // Reads the answer: its ICE credentials, candidates, fingerprint, setup, and what it accepts.
  // ErrPassiveSetup for setup:passive.
  core::Status SetAnswer(const media::Session& answer);
  // Runs ICE and the DTLS handshake; returns when SRTP keys are in place, or the first error
  // (checks failed, ErrHandshakeTimeout, stop requested).
  core::Status Connect(std::stop_token stop = {});
  // Sends one picture's packets (Payload, Time, Mark, Keyframe set by the packetizer) on the
  // caller's task; the peer sets payload type, SSRC, sequence numbers and the transport-wide
  // extension, and keeps them for retransmission. Fails with the reason once the session failed
  // (consent lost: ice::ErrConsentLost), ErrNotConnected before Connect succeeded.
  core::Status SendPicture(std::span<const rtp::RTP> packets);
  // Stops everything, closes the sockets; idempotent.
  void Close();

  // Why the session failed; none while it is up.
  std::optional<core::Error> Failure() const;
  // "new", "connecting", "connected", "failed", "closed".
  std::string State() const;
  PeerStats Stats() const;
  uint32_t SSRC() const;
  const std::string& ID() const { return id_; }
  // The negotiated answer's view (after SetAnswer).
  std::optional<media::StandardAnswer> Answer() const;

 private:
  struct impl;
  explicit Peer(std::unique_ptr<impl> p, std::string id);
  std::unique_ptr<impl> p_;
  const std::string id_;
};

}  // namespace rtclib::whip
