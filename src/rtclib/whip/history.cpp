/*
 * Keeps two sliding windows over consecutive 16-bit sequence numbers. PacketHistory stores sent
 * RTP packets for retransmission, and SendTimes stores send time and size per transport-wide
 * number. Both find an entry by its wrapped distance from the oldest kept number, and both drop
 * everything when a number arrives out of sequence.
 */
#include "rtclib/whip/history.h"

namespace rtclib::whip {

void PacketHistory::Put(const rtp::RTP& p, Clock::time_point sentAt) {
  // A gap in the numbers (never made by one sender) starts the history afresh.
  if (!entries_.empty() && uint16_t(entries_.back().packet.Seq + 1) != uint16_t(p.Seq)) entries_.clear();
  // Eviction runs after the insert, so the new packet itself is never dropped by the age test,
  // since its age is zero.
  entries_.push_back({p, sentAt});
  // Size beyond max always evicts. Age beyond keep evicts only while more than min remain, e.g.
  // with min 2048 a burst keeps 2048 packets however old.
  while (entries_.size() > max_ || (entries_.size() > min_ && sentAt - entries_.front().sentAt > keep_))
    entries_.pop_front();
}

const rtp::RTP* PacketHistory::Get(uint16_t seq) const {
  if (entries_.empty()) return nullptr;
  // The wrapped difference handles rollover: front 65534 and seq 1 give index 3. Numbers before
  // the front wrap to large values and fail the bound check.
  size_t at = uint16_t(seq - uint16_t(entries_.front().packet.Seq));
  if (at >= entries_.size()) return nullptr;
  return &entries_[at].packet;
}

void SendTimes::Put(uint16_t seq, Clock::time_point sentAt, size_t size) {
  // first_ + size() is the next expected number. Any other seq restarts the window at seq.
  if (!entries_.empty() && uint16_t(first_ + entries_.size()) != seq) entries_.clear();
  if (entries_.empty()) first_ = seq;
  entries_.push_back({sentAt, size});
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    // first_ advances with each dropped front entry, keeping index 0 mapped to first_.
    first_++;
  }
}

std::optional<SendTimes::Sent> SendTimes::Get(uint16_t seq) const {
  size_t at = uint16_t(seq - first_);
  if (at >= entries_.size()) return std::nullopt;
  return entries_[at];
}

}  // namespace rtclib::whip
