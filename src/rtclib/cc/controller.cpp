#include "rtclib/cc/controller.h"

#include <algorithm>

namespace rtclib::cc {

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A link that gives no signal for this long is taken as stalled.
constexpr auto kSilence = std::chrono::seconds(2);
// Send times kept for transport-wide feedback: far more than one feedback covers.
constexpr uint16_t kSentKept = 4096;

}  // namespace

Controller::Controller(Limits limits, ControllerSettings settings)
    : limits_(limits), settings_(settings), rate_(limits.Start > 0 ? limits.Start : limits.Max) {
  rate_ = clamp(rate_);
}

int64_t Controller::clamp(int64_t r) const {
  return std::max(limits_.Min, std::min(limits_.Max, r));
}

void Controller::decrease(Clock::time_point at, int64_t to) {
  if (lastDecrease_ && at - *lastDecrease_ < settings_.DecreaseGap) return;
  rate_ = clamp(std::min(rate_, to));
  lastDecrease_ = at;
  lastGrow_ = at;
}

void Controller::grow(Clock::time_point now) {
  if (!lastGrow_ || now < *lastGrow_) {
    lastGrow_ = now;
    return;
  }
  // A long gap between signals is no evidence of room for that long.
  const double dt = std::min(seconds(now - *lastGrow_), 1.0);
  lastGrow_ = now;
  auto next = int64_t(double(rate_) * (1.0 + settings_.Growth * dt));
  if (delivered_ > 0)
    next = std::min(next, std::max(rate_, int64_t(settings_.Headroom * double(delivered_))));
  rate_ = clamp(std::max(next, rate_));
}

void Controller::OnPacketSent(const SentPacket& p) {
  if (!p.TransportSeq) return;
  sent_.erase(uint16_t(*p.TransportSeq - kSentKept));
  sent_[*p.TransportSeq] = {p.At, p.Size};
}

void Controller::OnBacklog(const Backlog& b) {
  lastSignal_ = b.At;
  if (!firstSample_) firstSample_ = b.At;
  written_.push_back({b.At, b.Written});
  windowBytes_ += b.Written;
  while (!written_.empty() && b.At - written_.front().at >= settings_.Window) {
    windowBytes_ -= written_.front().bytes;
    written_.pop_front();
  }
  if (b.At - *firstSample_ >= settings_.Window)
    delivered_ = int64_t(double(windowBytes_) * 8 / seconds(settings_.Window));

  if (b.Delay > settings_.HoldAbove) {
    hold_ = true;
  } else if (b.Delay < settings_.HoldAbove / 2) {
    hold_ = false;
  }
  if (b.Delay > settings_.Overuse) {
    // Backlogged, the link delivers what it can carry: just below that drains the queue.
    const int64_t base = delivered_ > 0 ? delivered_ : rate_;
    decrease(b.At, int64_t(settings_.Backoff * double(base)));
  } else if (b.Delay < settings_.Underuse) {
    grow(b.At);
  } else {
    lastGrow_ = b.At;  // holding steady: no growth is owed for this time
  }
}

void Controller::OnLossReport(const LossReport& r) {
  lastSignal_ = r.At;
  if (r.RTT) rtt_ = r.RTT;
  if (r.FractionLost > settings_.LossHigh)
    decrease(r.At, int64_t(double(rate_) * (1.0 - 0.5 * r.FractionLost)));
}

void Controller::OnRemoteCap(Clock::time_point at, int64_t bitrate) {
  lastSignal_ = at;
  if (bitrate > 0) cap_ = bitrate;
}

void Controller::OnTransportFeedback(const TransportFeedback& f) {
  lastSignal_ = f.At;
  // One-way delay of every packet relative to the first one both sent and received: a rise
  // means a queue is building on the path.
  std::optional<std::pair<Clock::time_point, std::chrono::microseconds>> first;
  std::chrono::microseconds rise{0}, span{0};
  size_t bytes = 0, lost = 0, known = 0;
  for (const auto& p : f.Packets) {
    auto it = sent_.find(p.TransportSeq);
    if (it == sent_.end()) continue;
    known++;
    if (!p.Arrival) {
      lost++;
      continue;
    }
    if (!first) {
      first.emplace(it->second.at, *p.Arrival);
      continue;
    }
    auto sentGap = std::chrono::duration_cast<std::chrono::microseconds>(it->second.at - first->first);
    rise = (*p.Arrival - first->second) - sentGap;
    span = *p.Arrival - first->second;
    bytes += it->second.size;
  }
  for (const auto& p : f.Packets) sent_.erase(p.TransportSeq);
  if (known == 0) return;

  if (double(lost) / double(known) > settings_.LossHigh) {
    decrease(f.At, int64_t(double(rate_) * (1.0 - 0.5 * double(lost) / double(known))));
  } else if (rise > settings_.DelayRise) {
    const int64_t received = span.count() > 0 ? int64_t(double(bytes) * 8e6 / double(span.count())) : rate_;
    decrease(f.At, int64_t(settings_.Backoff * double(received)));
  } else if (rise < settings_.DelayRise / 5) {
    grow(f.At);
  } else {
    lastGrow_ = f.At;
  }
}

void Controller::OnTick(Clock::time_point now) {
  if (!lastSignal_ || now - *lastSignal_ < kSilence) return;
  // Nothing heard: halve once per silent period, as a link that went away would need.
  rate_ = clamp(rate_ / 2);
  lastSignal_ = now;
  lastDecrease_ = now;
  lastGrow_ = now;
}

Target Controller::Current() const {
  int64_t r = rate_;
  if (cap_) r = std::min(r, *cap_);
  return Target{clamp(r), hold_};
}

}  // namespace rtclib::cc
