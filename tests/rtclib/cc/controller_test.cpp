// The controller's decisions: sequences of signals in, target rates and holds out.
#include "rtclib/cc/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtclib/cc/feedback.h"
#include "rtclib/rtp/ntp.h"

namespace rtclib::cc {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{};

// The thresholds the tables are written for.
ControllerSettings tableSettings() {
  ControllerSettings s;
  s.Overuse = 120ms;
  s.Underuse = 40ms;
  s.Growth = 0.12;
  return s;
}

// One backlog sample per 100 ms: each step gives the backlog delay and what the link delivered
// in that step (kbit/s), and expects the target (kbit/s) and the hold after it.
struct Step {
  int delayMs;
  int deliveredKbps;
  int64_t wantKbps;
  bool wantHold;
};

void play(Controller& c, const std::vector<Step>& steps, Clock::time_point& at) {
  for (size_t i = 0; i < steps.size(); i++) {
    const auto& s = steps[i];
    at += 100ms;
    c.OnBacklog({at, 0, std::chrono::milliseconds(s.delayMs), size_t(s.deliveredKbps) * 1000 / 8 / 10});
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(c.Current().Bitrate / 1000, s.wantKbps);
    EXPECT_EQ(c.Current().Hold, s.wantHold);
  }
}

std::vector<Step> repeat(Step s, int n) {
  return std::vector<Step>(size_t(n), s);
}

TEST(Controller, BacklogDecisions) {
  struct Case {
    const char* name;
    Limits limits;  // bit/s
    std::vector<std::vector<Step>> phases;
  } cases[] = {
      {"no backlog grows 12% a second",
       {300'000, 3'000'000, 1'000'000},
       {{{0, 1000, 1000, false}},  // the first sample only starts the clock
        repeat({0, 1000, 0, false}, 0),
        {{0, 1000, 1012, false}, {0, 1000, 1024, false}, {0, 1000, 1036, false}}}},
      {"overuse backs off to 85% of the delivered rate, then waits for the queue to drain",
       {300'000, 3'000'000, 2'000'000},
       {repeat({50, 1000, 2000, false}, 10),  // a full window at 1 Mbit/s, steady
        {{200, 1000, 850, false}},            // overuse: 0.85 x 1000
        {{200, 1000, 850, false}, {200, 1000, 850, false}, {200, 1000, 850, false}, {200, 1000, 850, false}},
        {{200, 800, 833, false}}}},  // 500 ms later, still backlogged: 0.85 x 980
      {"never below the floor; a backlog past 400 ms holds pictures until it is under 200 ms",
       {300'000, 3'000'000, 400'000},
       {repeat({50, 300, 400, false}, 10),
        {{500, 300, 300, true}, {450, 300, 300, true}, {250, 300, 300, true}, {150, 300, 300, false}}}},
      {"between the thresholds the rate holds",
       {300'000, 3'000'000, 1'000'000},
       {{{80, 1000, 1000, false}, {80, 1000, 1000, false}, {80, 1000, 1000, false}}}},
      {"a fixed range never moves",
       {500'000, 500'000, 500'000},
       {{{0, 500, 500, false}, {300, 500, 500, false}, {0, 500, 500, false}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Controller c(k.limits, tableSettings());
    auto at = t0;
    for (const auto& p : k.phases) play(c, p, at);
  }
}

TEST(Controller, RecoversToEightyFivePercentOfANewCapacityWithinEightSeconds) {
  Controller c({300'000, 3'000'000, 1'000'000}, tableSettings());
  auto at = t0;
  // The link carried 1 Mbit/s; now it carries 2.5: the encoder sends what it is told, up to that.
  int steps = 0;
  while (c.Current().Bitrate < 2'125'000 && steps < 200) {
    const int64_t sent = std::min<int64_t>(c.Current().Bitrate, 2'500'000);
    at += 100ms;
    c.OnBacklog({at, 0, 0ms, size_t(sent / 8 / 10)});
    steps++;
  }
  EXPECT_LE(steps, 80) << "tenths of a second to 85% of 2.5 Mbit/s";
}

TEST(Controller, FeedbackCapsLowersAndTellsTheRoundTrip) {
  Controller c({300'000, 3'000'000, 2'000'000}, tableSettings());
  c.OnRemoteCap(t0, 700'000);
  EXPECT_EQ(c.Current().Bitrate, 700'000) << "REMB caps";
  c.OnRemoteCap(t0, 100'000);
  EXPECT_EQ(c.Current().Bitrate, 300'000) << "never below the floor";
  c.OnRemoteCap(t0, 5'000'000);
  EXPECT_EQ(c.Current().Bitrate, 2'000'000) << "a cap is never a floor";

  // 20% loss takes 10% off; 5% changes nothing.
  c.OnLossReport({t0 + 1s, 0.05, 0, std::nullopt});
  EXPECT_EQ(c.Current().Bitrate, 2'000'000);
  c.OnLossReport({t0 + 2s, 0.20, 0, 30ms});
  EXPECT_EQ(c.Current().Bitrate, 1'800'000);
  EXPECT_EQ(c.RTT(), std::chrono::microseconds(30ms));
}

TEST(Controller, TransportWideFeedbackRisingDelayIsOveruse) {
  struct Case {
    const char* name;
    std::chrono::microseconds perPacketRise;
    int64_t want;
  } cases[] = {
      // 10 packets of 1250 bytes 10 ms apart: 1 Mbit/s sent.
      {"steady delay grows 12% over the second between feedbacks", 0us, 1'120'000},
      // Arrivals 5 ms later each: received at 1250 B / 15 ms = 666 kbit/s; 0.85 of that.
      {"rising delay backs off to 85% of the received rate", 5000us, 566'666},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Controller c({300'000, 3'000'000, 1'000'000}, tableSettings());
    TransportFeedback f;
    for (uint16_t i = 0; i < 10; i++) {
      c.OnPacketSent({t0 + i * 10ms, 1250, uint16_t(65530 + i), false});  // across the wrap
      f.Packets.push_back({uint16_t(65530 + i), std::chrono::microseconds(i * 10ms) + i * k.perPacketRise});
    }
    f.At = t0 + 100ms;
    c.OnTransportFeedback(f);  // starts the growth clock when there is room
    f.At = t0 + 1100ms;
    for (uint16_t i = 0; i < 10; i++) c.OnPacketSent({t0 + 1s + i * 10ms, 1250, uint16_t(4 + i), false});
    for (auto& p : f.Packets) p.TransportSeq = uint16_t(p.TransportSeq + 10);
    c.OnTransportFeedback(f);
    EXPECT_NEAR(double(c.Current().Bitrate), double(k.want), 1000);
  }
}

TEST(Feedback, RoundTripFromTheEchoedReportAndTWCCArrivals) {
  const auto sent = rtp::WallTime(std::chrono::seconds(1'700'000'000));
  rtp::ReportBlock b;
  b.FractionLost = 0.25f;
  b.LastSR = CompactNTP(sent);
  b.DelaySR = 40ms;
  auto r = FromReportBlock(b, sent + 100ms, t0);
  ASSERT_TRUE(r.RTT);
  EXPECT_NEAR(double(r.RTT->count()), 60'000, 50);
  EXPECT_EQ(r.FractionLost, 0.25);
  b.LastSR = 0;
  EXPECT_FALSE(FromReportBlock(b, sent + 100ms, t0).RTT) << "no report echoed yet";

  rtp::TWCC t;
  t.BaseSeq = 65535;
  t.RefTime = 64ms;
  t.PacketStatus = {{rtp::PacketStatus::SmallDelta, 1ms},
                    {rtp::PacketStatus::NotReceived, 0ms},
                    {rtp::PacketStatus::LargeDelta, 250us}};
  auto f = FromTWCC(t, t0);
  ASSERT_EQ(f.Packets.size(), 3u);
  EXPECT_EQ(f.Packets[0].TransportSeq, 65535);
  EXPECT_EQ(f.Packets[0].Arrival, std::chrono::microseconds(65ms));
  EXPECT_EQ(f.Packets[1].TransportSeq, 0);
  EXPECT_FALSE(f.Packets[1].Arrival);
  EXPECT_EQ(f.Packets[2].Arrival, std::chrono::microseconds(65250us));
}

}  // namespace
}  // namespace rtclib::cc
