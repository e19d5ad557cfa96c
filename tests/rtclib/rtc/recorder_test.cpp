#include "rtclib/rtc/recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/log.h"
#include "rtclib/encoding/sinks.h"
#include "support/process.h"

namespace rtclib::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using encoding::wrtc::Packet;
using encoding::wrtc::Reader;
using rtp::WallTime;
using wrtctest::MemorySink;

const WallTime kT0 = WallTime(1700000000s);

Packet rtpPacket(const Bytes& payload, uint16_t seq, WallTime t, bool remote = true) {
  rtp::RTP r;
  r.Type = 96;
  r.Seq = seq;
  r.Time = 3000u * seq;
  r.SSRC = 42;
  r.Payload = payload;
  Packet p;
  p.Remote = remote;
  p.LocalTime = t;
  p.RTP = r;
  return p;
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int countLines(const core::LogCapture& log, std::string_view part) {
  int n = 0;
  for (const auto& l : log.Lines())
    if (l.find(part) != std::string::npos) n++;
  return n;
}

// A sink whose first write waits until the test lets it go: the recording task is stuck on
// the disk while packets keep coming.
class StuckSink : public MemorySink {
 public:
  core::Status Write(std::span<const uint8_t> b, size_t& n) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return MemorySink::Write(b, n);
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Packets go to a real file in order; each is copied at hand-in, so the caller may reuse its
// datagram buffer at once.
TEST(Recorder, RecordsToAFile) {
  testsupport::TempDir dir;
  std::string path = dir.Path() + "/a.wrtc";
  auto f = encoding::wrtc::CreateFile(path);
  ASSERT_TRUE(f);
  core::LogCapture log;
  Recorder rec(std::move(*f));
  rec.Start("local sdp", "remote sdp");
  // Arrival times from the moment the recording started on.
  const WallTime t0 =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  Bytes datagram(500);
  for (uint16_t i = 0; i < 50; i++) {
    std::fill(datagram.begin(), datagram.end(), uint8_t(i));
    ASSERT_TRUE(rec.WritePacket(rtpPacket(datagram, i, t0 + i * 40ms, i % 2 == 0)));
    std::fill(datagram.begin(), datagram.end(), 0xEE);  // the receive buffer is reused
  }
  EXPECT_EQ(rec.StartTime(), t0);
  EXPECT_EQ(rec.LastTime(), t0 + 49 * 40ms);
  rec.Close();
  rec.Close();
  rec.Wait();
  EXPECT_TRUE(rec.Ended());
  EXPECT_EQ(rec.Dropped(), 0u);
  EXPECT_TRUE(log.Lines().empty());

  Bytes data = readFile(path);
  Reader r(data);
  auto h = r.ReadHeader();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Local, "local sdp");
  EXPECT_EQ(h->Remote, "remote sdp");
  for (uint16_t i = 0; i < 50; i++) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p && *p) << i;
    EXPECT_EQ((*p)->Remote, i % 2 == 0);
    EXPECT_EQ((*p)->RTP->Seq, i);
    // Microseconds since the start, as stored.
    auto want = std::chrono::duration_cast<std::chrono::microseconds>(t0 + i * 40ms - h->LocalTime);
    EXPECT_LE(std::chrono::abs((*p)->LocalTime - h->LocalTime - want), 1us);
    EXPECT_EQ(Bytes((*p)->RTP->Payload.begin(), (*p)->RTP->Payload.end()), Bytes(500, uint8_t(i)));
  }
  auto end = r.ReadPacket();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A padded RTCP packet is recorded as a whole packet that the reader and wrtc-dump take back.
TEST(Recorder, PaddedRTCPIsRecordedWhole) {
  const Bytes pli = {0xA1, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 4};
  auto parsed = rtp::ParseRTCP(std::span<const uint8_t>(pli));
  ASSERT_TRUE(parsed);
  testsupport::TempDir dir;
  std::string path = dir.Path() + "/padded.wrtc";
  auto f = encoding::wrtc::CreateFile(path);
  ASSERT_TRUE(f);
  {
    Recorder rec(std::move(*f));
    rec.Start("l", "r");
    Packet p;
    p.Remote = true;
    p.LocalTime = kT0;
    p.RTCP = *parsed;
    ASSERT_TRUE(rec.WritePacket(p));
    rec.Close();
    rec.Wait();
  }
  Bytes data = readFile(path);
  Reader r(data);
  ASSERT_TRUE(r.ReadHeader());
  auto p = r.ReadPacket();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(*p && (*p)->RTCP);
  Bytes again;
  (*p)->RTCP->Pack(again);
  EXPECT_EQ(again, pli);

  testsupport::Process dump({WRTC_DUMP, path});
  std::string listing;
  while (auto line = dump.ReadLine(20s)) listing += *line + "\n";
  EXPECT_EQ(dump.Wait(20s), 0) << dump.Stderr();
  EXPECT_NE(listing.find("remote packet (16 bytes) +0s: RTCP [SSRC=1 Len=4] PLI [SSRC=7]\n"),
            std::string::npos)
      << listing;
}

TEST(Recorder, EmptyRecordingAndRecordOnce) {
  auto sink = std::make_unique<MemorySink>();
  auto* s = sink.get();
  Recorder rec(std::move(sink));
  rec.Close();  // before any packet: the task writes the header and ends
  ASSERT_TRUE(rec.Record("l", "r"));
  EXPECT_EQ(s->Closes(), 1);
  const Bytes data = s->Data();
  Reader r(data);
  ASSERT_TRUE(r.ReadHeader());
  auto end = r.NextBlock();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(rec.Record("l", "r"));
  EXPECT_FALSE(rec.WritePacket(rtpPacket(Bytes{1}, 1, kT0)));
}

// Errors of the disk end the recording with one line, close the destination, and leave the
// packet path working: later packets are ignored without waiting.
TEST(Recorder, SinkErrorsEndTheRecording) {
  struct Case {
    const char* name;
    size_t failAt;
    uint64_t maxBytes;
    std::string line;
  } cases[] = {
      {"failing on the first write", 0, 0, "recorder: disk full"},
      {"failing after the header", 200, 0, "recorder: disk full"},
      {"size bound", SIZE_MAX, 2000, "recorder: wrtc: recording size limit reached"},
  };
  for (const auto& c : cases) {
    core::LogCapture log;
    auto sink = std::make_unique<MemorySink>(c.failAt);
    auto* s = sink.get();
    RecorderSettings settings;
    settings.QueueCapacity = 4;
    settings.MaxBytes = c.maxBytes;
    Recorder rec(std::move(sink), settings, opt::Logger::Peer("p1"));
    rec.Start("l", "r");
    Bytes payload(300, 1);
    for (uint16_t i = 0; !rec.Ended(); i++) {
      (void)rec.WritePacket(rtpPacket(payload, i, kT0 + i * 1ms));
      if (i > 60000) break;
    }
    rec.Wait();
    EXPECT_TRUE(rec.Ended()) << c.name;
    EXPECT_FALSE(rec.WritePacket(rtpPacket(payload, 1, kT0))) << c.name;
    EXPECT_EQ(s->Closes(), 1) << c.name;
    EXPECT_EQ(countLines(log, "recorder: "), countLines(log, "packets dropped") + 1) << c.name;
    EXPECT_EQ(countLines(log, "peer[p1] " + c.line), 1) << c.name;
    // Whatever reached the sink is whole blocks, or one cut last block.
    Bytes data = s->Data();
    Reader r(data);
    if (c.maxBytes > 0) {
      EXPECT_LE(data.size(), c.maxBytes);
      ASSERT_TRUE(r.ReadHeader());
      for (;;) {
        auto p = r.ReadPacket();
        ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
        if (!*p) break;
      }
    }
  }
}

// The disk itself full: /dev/full fails every write with ENOSPC.
TEST(Recorder, DiskFull) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto f = encoding::wrtc::CreateFile("/dev/full");
  ASSERT_TRUE(f);
  core::LogCapture log;
  Recorder rec(std::move(*f));
  auto st = rec.Record("l", "r");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: No space left on device");
  EXPECT_EQ(countLines(log, "recorder: write: No space left on device"), 1);
}

// A recorder stuck on its disk never holds up the packet path: packets beyond the queue are
// dropped at once and counted, and the count is logged when the recording ends.
TEST(Recorder, FullQueueDropsAndCounts) {
  auto sink = std::make_unique<StuckSink>();
  auto* s = sink.get();
  RecorderSettings settings;
  settings.QueueCapacity = 3;
  core::LogCapture log;
  Recorder rec(std::move(sink), settings);
  rec.Start("l", "r");
  s->WaitEntered();  // the header write is under way and waits
  Bytes payload(100, 2);
  int queued = 0;
  for (uint16_t i = 0; i < 20; i++) queued += rec.WritePacket(rtpPacket(payload, i, kT0 + i * 1ms)) ? 1 : 0;
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(rec.Dropped(), 17u);
  EXPECT_EQ(rec.LastTime(), kT0 + 2ms);  // only queued packets move the times
  s->Release();
  rec.Close();
  rec.Wait();
  EXPECT_EQ(countLines(log, "recorder: 17 packets dropped"), 1);
  const Bytes data = s->Data();
  Reader r(data);
  ASSERT_TRUE(r.ReadHeader());
  for (uint16_t i = 0; i < 3; i++) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->RTP->Seq, i);
  }
  auto end = r.ReadPacket();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Recorder, FileRecordersHook) {
  testsupport::TempDir dir;
  FileRecorderSettings settings;
  settings.Dir = dir.Path();
  auto hook = FileRecorders(settings);
  auto rec = hook("abc/../x");
  ASSERT_NE(rec, nullptr);
  rec->Start("l", "r");
  rec->Close();
  rec->Wait();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("wrtc-")) << names[0];
  EXPECT_TRUE(names[0].ends_with("-abcx.wrtc")) << names[0];
  EXPECT_EQ(
      RecordingName(WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 4)) + 5h + 6min + 7s, "p1"),
      "wrtc-20240304-050607-p1.wrtc");

  EXPECT_FALSE(RecorderHook(false, dir.Path(), 1 << 20));
  auto bounded = RecorderHook(true, dir.Path(), 30)("p3");  // room for less than the header
  ASSERT_NE(bounded, nullptr);
  EXPECT_FALSE(bounded->Record("l", "r"));

  core::LogCapture log;
  settings.Dir = dir.Path() + "/missing";
  EXPECT_EQ(FileRecorders(settings)("p2"), nullptr);
  EXPECT_EQ(countLines(log, "peer[p2] recorder: open "), 1);
}

}  // namespace
}  // namespace rtclib::rtc
