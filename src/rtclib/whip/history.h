#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "rtclib/rtp/rtp.h"

namespace rtclib::whip {

// The packets of one stream as sent, kept for retransmission: each for at least Keep and
// the last MinPackets whatever their age, never more than MaxPackets. Sequence numbers are
// consecutive (16 bits, wrapping), as a sender gives them.
class PacketHistory {
 public:
  using Clock = std::chrono::steady_clock;

  PacketHistory(std::chrono::milliseconds keep, size_t minPackets, size_t maxPackets)
      : keep_(keep), min_(minPackets), max_(maxPackets) {}

  // p must hold its own bytes (RTP::Own); its low 16 bits of Seq are the key.
  void Put(const rtp::RTP& p, Clock::time_point sentAt);
  // The packet sent with seq, while it is kept.
  const rtp::RTP* Get(uint16_t seq) const;
  size_t Size() const { return entries_.size(); }

 private:
  struct entry {
    rtp::RTP packet;
    Clock::time_point sentAt;
  };
  const std::chrono::milliseconds keep_;
  const size_t min_, max_;
  std::deque<entry> entries_;
};

// What was sent under each transport-wide sequence number, for the feedback.
class SendTimes {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SendTimes(size_t capacity) : capacity_(capacity) {}
  void Put(uint16_t seq, Clock::time_point sentAt, size_t size);
  struct Sent {
    Clock::time_point At;
    size_t Size;
  };
  std::optional<Sent> Get(uint16_t seq) const;

 private:
  const size_t capacity_;
  uint16_t first_ = 0;
  std::deque<Sent> entries_;
};

}  // namespace rtclib::whip
