#include "platform/bitrate.h"

#include <gtest/gtest.h>

#include "rtmp/conn.h"

namespace platform {
namespace {

// A publisher connection whose byte counters the test sets.
class CountingConn : public capturing::Conn, public rtmp::ByteCounters {
 public:
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override { return {}; }
  core::Status Close() override { return {}; }
  int64_t BytesSent() const override { return sent; }
  int64_t BytesAcked() const override { return acked; }
  int64_t AckWindow() const override { return window; }
  int64_t sent = 0, acked = 0, window = 0;
};

// Any other publisher (WebRTC).
class PlainConn : public capturing::Conn {
 public:
  core::Status AddFrame(const capturing::H264Header&, const capturing::H264Picture&) override { return {}; }
  core::Status Close() override { return {}; }
};

struct Step {
  int64_t ts, nts, sent, acked;
  int want;
};

void run(const char* name, int min, int max, const std::vector<Step>& steps) {
  AdaptiveBitrate b(min, max);
  CountingConn c;
  EXPECT_EQ(b.Bitrate(), max) << name;
  for (const auto& s : steps) {
    c.sent = s.sent, c.acked = s.acked;
    b.Update(&c, s.ts, s.nts);
    EXPECT_EQ(b.Bitrate(), s.want) << name << " at ts " << s.ts;
  }
}

// Everything acknowledged and fast: level +1.
Step fast(int64_t ts, int want) {
  return {ts, 10, 1000, 1000, want};
}
// AddFrame slow: level -3.
Step slow(int64_t ts, int want, int64_t nts = 150) {
  return {ts, nts, 1000, 1000, want};
}

TEST(AdaptiveBitrate, StepsAndHold) {
  // Preset 720: down by 300, up by 100, a level acts after 2 s and then every 2 s.
  run("720 down", 500, 1500,
      {slow(0, 1500), slow(1999, 1500), slow(2000, 1200), slow(3000, 1200), slow(4000, 900), slow(6000, 600),
       slow(8000, 500), slow(10000, 500)});
  run("720 up again", 500, 1500,
      {slow(0, 1500), slow(2000, 1200), slow(4000, 900), fast(4040, 900), fast(6039, 900), fast(6040, 1000),
       fast(8040, 1100), fast(10040, 1200), fast(12040, 1300), fast(14040, 1400), fast(16040, 1500),
       fast(18040, 1500)});
  // Preset 360 has no range to move in.
  run("360", 500, 500, {slow(0, 500), slow(2000, 500), slow(4000, 500), fast(4040, 500), fast(8000, 500)});
}

TEST(AdaptiveBitrate, LevelsFromTheCounters) {
  // Before the first acknowledgement 625000 bytes may be outstanding; one more is too many.
  run("before the first ack", 500, 1500,
      {{0, 10, 625000, 0, 1500},
       {2000, 10, 625000, 0, 1500},
       {2100, 10, 625001, 0, 1500},
       {4099, 10, 625001, 0, 1500},
       {4100, 10, 625001, 0, 1200}});
  // After an acknowledgement step of 1000 bytes, more than 1000 outstanding is a pile-up.
  run("acknowledgement step", 500, 1500,
      {{0, 10, 5000, 4000, 1500},
       {1000, 10, 5000, 5000, 1500},
       {1500, 10, 6001, 5000, 1500},
       {3500, 10, 6001, 5000, 1200},
       {3600, 10, 6000, 5000, 1200},
       {5600, 10, 6000, 5000, 1300}});
  // Exactly 100 ms is neither slow nor fast: level 0 holds the bitrate; 99 ms is fast.
  run("exactly 100 ms", 500, 1500,
      {slow(0, 1500, 101), slow(2000, 1200, 101), slow(2040, 1200, 100), slow(6000, 1200, 100),
       slow(6040, 1200, 99), slow(8039, 1200, 99), slow(8040, 1300, 99)});
  // A full second's worth outstanding at the current bitrate (1200 kbit/s: 150000 bytes) is
  // not little enough to step up; one byte less is.
  run("a second outstanding", 500, 1500,
      {{0, 150, 200000, 200000, 1500},
       {2000, 150, 200000, 200000, 1200},
       {2040, 10, 350000, 200000, 1200},
       {8000, 10, 350000, 200000, 1200},
       {8040, 10, 349999, 200000, 1200},
       {10040, 10, 349999, 200000, 1300}});
}

TEST(AdaptiveBitrate, FlippingLevelsNeverAct) {
  std::vector<Step> steps;
  for (int64_t ts = 0; ts < 30000; ts += 1999)
    steps.push_back((ts / 1999) % 2 ? fast(ts, 1500) : slow(ts, 1500));
  run("flipping", 500, 1500, steps);
}

TEST(AdaptiveBitrate, OtherPublishersAreLeftAlone) {
  AdaptiveBitrate b(500, 1500);
  PlainConn c;
  for (int64_t ts = 0; ts < 20000; ts += 40) b.Update(&c, ts, 500);
  EXPECT_EQ(b.Bitrate(), 1500);
  b.Update(nullptr, 30000, 500);
  EXPECT_EQ(b.Bitrate(), 1500);
}

TEST(AdaptiveBitrate, AnnouncedWindowCountsBeforeTheFirstAcknowledgement) {
  // 2,000,000 bytes out, nothing acknowledged yet, AddFrame quick.
  struct Case {
    int64_t window;
    int want;  // after 2 s
  } cases[] = {
      {0, 1200},          // no window announced: more than 625,000 outstanding is congestion
      {600000, 1200},     // a window smaller than the assumed step changes nothing
      {5000000, 1500},    // nginx-rtmp's window: within it, the server is not behind
  };
  for (const auto& c : cases) {
    AdaptiveBitrate b(500, 1500);
    CountingConn conn;
    conn.window = c.window;
    conn.sent = 2000000;
    b.Update(&conn, 0, 10);
    b.Update(&conn, 2000, 10);
    EXPECT_EQ(b.Bitrate(), c.want) << "window " << c.window;
  }
  // Once acknowledgements come, their measured step counts, whatever was announced.
  AdaptiveBitrate b(500, 1500);
  CountingConn conn;
  conn.window = 5000000;
  conn.acked = 100000;
  conn.sent = 900000;  // 800,000 outstanding, more than the 100,000 step just seen
  b.Update(&conn, 0, 10);
  b.Update(&conn, 2000, 10);
  EXPECT_EQ(b.Bitrate(), 1200);
}

}  // namespace
}  // namespace platform
