#include "rtclib/whip/history.h"

namespace rtclib::whip {

void PacketHistory::Put(const rtp::RTP& p, Clock::time_point sentAt) {
  // A gap in the numbers (never made by one sender) starts the history afresh.
  if (!entries_.empty() && uint16_t(entries_.back().packet.Seq + 1) != uint16_t(p.Seq)) entries_.clear();
  entries_.push_back({p, sentAt});
  while (entries_.size() > max_ || (entries_.size() > min_ && sentAt - entries_.front().sentAt > keep_))
    entries_.pop_front();
}

const rtp::RTP* PacketHistory::Get(uint16_t seq) const {
  if (entries_.empty()) return nullptr;
  size_t at = uint16_t(seq - uint16_t(entries_.front().packet.Seq));
  if (at >= entries_.size()) return nullptr;
  return &entries_[at].packet;
}

void SendTimes::Put(uint16_t seq, Clock::time_point sentAt, size_t size) {
  if (!entries_.empty() && uint16_t(first_ + entries_.size()) != seq) entries_.clear();
  if (entries_.empty()) first_ = seq;
  entries_.push_back({sentAt, size});
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    first_++;
  }
}

std::optional<SendTimes::Sent> SendTimes::Get(uint16_t seq) const {
  size_t at = uint16_t(seq - first_);
  if (at >= entries_.size()) return std::nullopt;
  return entries_[at];
}

std::vector<PacketResult> TransportResults(const rtp::TWCC& feedback, const SendTimes& sent) {
  std::vector<PacketResult> out;
  auto arrival = feedback.RefTime;
  for (size_t i = 0; i < feedback.PacketStatus.size(); i++) {
    const auto& s = feedback.PacketStatus[i];
    bool received = s.Status == rtp::PacketStatus::SmallDelta || s.Status == rtp::PacketStatus::LargeDelta;
    // Deltas add up from the reference time whether or not we know the packet.
    if (received) arrival += s.RecvDelta;
    PacketResult r;
    r.Seq = uint16_t(feedback.BaseSeq + i);
    auto at = sent.Get(r.Seq);
    if (!at) continue;
    r.SentAt = at->At;
    r.Size = at->Size;
    if (received) r.Arrival = arrival;
    out.push_back(r);
  }
  return out;
}

}  // namespace rtclib::whip
