#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Congestion control of one sending session: every signal a transport or the media server gives
// about the link goes into one Estimator, which hands one target back to the encoder.
//
// The signals are transport-neutral, so an ICE-TCP peer (backlog of its own queue and socket) and
// a UDP transport (transport-wide feedback) feed the same estimator. All rates are in bits per
// second; all local times are on the steady clock.
namespace rtclib::cc {

using Clock = std::chrono::steady_clock;

// The range an estimate must stay in, from the order's settings.
struct Limits {
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t Start = 0;  // 0: Max
};

// One packet handed to the network. TransportSeq is the transport-wide sequence number the
// packet carried, when the transport numbers them (TWCC); feedback refers to it.
struct SentPacket {
  Clock::time_point At{};
  size_t Size = 0;  // bytes on the wire, headers included
  std::optional<uint16_t> TransportSeq;
  bool Probe = false;  // padding or duplicate sent only to measure the link
};

// How much the sender itself holds back: what waits in its queue and in the socket's unsent
// bytes. On a reliable transport (ICE-TCP) this is the link's only congestion signal.
struct Backlog {
  Clock::time_point At{};
  size_t Bytes = 0;
  // How long the oldest media still unsent has waited since it was handed over.
  std::chrono::microseconds Delay{0};
  // Bytes written completely since the last sample (the delivered volume).
  size_t Written = 0;
};

// A reception report about our stream (RTCP RR/SR report block), already matched to one of our
// sources.
struct LossReport {
  Clock::time_point At{};
  double FractionLost = 0;  // 0..1 since the previous report
  uint32_t Jitter = 0;      // RTP clock units
  // Round-trip time from the block's last-SR echo, when it echoed one of our reports.
  std::optional<std::chrono::microseconds> RTT;
};

// Transport-wide feedback, one entry per reported sequence number, in sequence order. Arrival
// times are on the receiver's clock: only their differences mean anything.
struct PacketResult {
  uint16_t TransportSeq = 0;
  std::optional<std::chrono::microseconds> Arrival;  // absent: reported lost
};
struct TransportFeedback {
  Clock::time_point At{};
  std::vector<PacketResult> Packets;
};

// What the sender should do now.
struct Target {
  int64_t Bitrate = 0;  // for the encoder, inside Limits
  // The link cannot carry even the floor rate at a bounded delay: pictures are to be dropped
  // (not encoded or not queued) until this clears.
  bool Hold = false;
};

// One per sending session. Not thread-safe: the owner serialises the calls (the peer's lock or a
// task of its own) and reads Current() where it needs it.
class Estimator {
 public:
  virtual ~Estimator() = default;

  virtual void OnPacketSent(const SentPacket& p) = 0;
  virtual void OnBacklog(const Backlog& b) = 0;
  virtual void OnLossReport(const LossReport& r) = 0;
  // A receiver estimated maximum bitrate (REMB) or a TMMBR: a cap, never a floor.
  virtual void OnRemoteCap(Clock::time_point at, int64_t bitrate) = 0;
  virtual void OnTransportFeedback(const TransportFeedback& f) = 0;
  // Time passes without signals (a stalled link gives none): the estimator may act on silence.
  virtual void OnTick(Clock::time_point now) = 0;

  virtual Target Current() const = 0;
};

}  // namespace rtclib::cc
