/*
 * Tests small helpers. Grow and Alloc follow capacity rules on byte vectors. PackFuncs applies
 * writers in order to one buffer. NewID generates random ids. Logger adds a peer prefix and
 * helpers ignore a null logger. IsClosed classifies errors by text or kind. Debounce allows one
 * event per interval. CrashReporter runs tasks, catches any exception, writes a stack to stderr
 * and delivers at most one notice per interval through CrashNoticeSettings.Notify.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/log.h"
#include "rtclib/opt/closed.h"
#include "rtclib/opt/id.h"
#include "rtclib/opt/logger.h"
#include "rtclib/opt/pack.h"
#include "rtclib/opt/recover.h"

namespace rtclib::opt {
namespace {

// Fills the bytes with 0, 1, 2, ... so the test can check that contents survive a reallocation.
std::vector<uint8_t> withCapacity(size_t len, size_t cap) {
  std::vector<uint8_t> b;
  b.reserve(cap);
  for (size_t i = 0; i < len; i++) b.push_back(uint8_t(i));
  return b;
}

// Grow adds n to the length, and Alloc makes room for n more bytes without changing the length. An
// empty buffer grows straight to 1024. 1000 + 100 = 1100 exceeds 1024 and doubles to 2048. 5000
// doubles 1024 → 2048 → 4096 → 8192. For Alloc, 10 + 10 = 20 exceeds 16 and jumps to 1024, while
// 10 + 20 = 30 fits in 64.
TEST(Grow, CapacityRules) {
  struct Case {
    const char* name;
    bool alloc;
    size_t len, cap, n, wantLen, wantCap;
  } cases[] = {
      {"empty grows to 1024", false, 0, 0, 5, 5, 1024},
      {"doubles past the capacity", false, 1000, 1024, 100, 1100, 2048},
      {"doubles until it fits", false, 0, 0, 5000, 5000, 8192},
      {"within the capacity", false, 10, 64, 54, 64, 64},
      {"alloc keeps the length", true, 10, 16, 10, 10, 1024},
      {"alloc within the capacity", true, 10, 64, 20, 10, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = withCapacity(c.len, c.cap);
    ASSERT_EQ(b.capacity(), c.cap);
    const uint8_t* before = b.data();
    if (c.alloc)
      Alloc(b, c.n);
    else
      Grow(b, c.n);
    EXPECT_EQ(b.size(), c.wantLen);
    EXPECT_EQ(b.capacity(), c.wantCap);
    // When the capacity is unchanged the buffer must not move; cap > 0 skips the empty vector,
    // whose data pointer may be null either way.
    if (c.cap == c.wantCap && c.cap > 0) {
      EXPECT_EQ(b.data(), before);
    }
    // The original bytes must still be in place after any reallocation.
    for (size_t i = 0; i < c.len; i++) ASSERT_EQ(b[i], uint8_t(i)) << "byte " << i;
  }
}

TEST(PackFuncs, AppliesInOrderToOneBuffer) {
  PackFuncs fs{[](std::vector<uint8_t>& b) { b.push_back(1); },
               [](std::vector<uint8_t>& b) {
                 b.insert(b.end(), {2, 3});
               }};
  std::vector<uint8_t> b{9};
  fs.Pack(b);
  EXPECT_EQ(b, (std::vector<uint8_t>{9, 1, 2, 3}));
}

// Checks length and alphabet; two 22-character ids are expected to differ, and a length of 0 gives
// an empty string.
TEST(NewID, AlphabetAndLength) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto a = NewID(22);
  ASSERT_EQ(a.size(), 22u);
  for (char c : a) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  EXPECT_NE(a, NewID(22));
  EXPECT_EQ(NewID(0), "");
}

// Println puts a space only between adjacent non-string arguments, so "a",1,2,"b",3 becomes "a1
// 2b3". Calls through a null Logger pointer print nothing.
TEST(Logger, PrefixedLinesAndAbsentLogger) {
  core::LogCapture cap;
  Logger peer = Logger::Peer("abc");
  peer.Printf("state {} {}", "connected", 3);
  peer.Println("a", 1, 2, "b", 3);
  const Logger* none = nullptr;
  Printf(none, "never {}", 1);
  Println(none, "never");
  Printf(&peer, "via pointer");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"peer[abc] state connected 3", "peer[abc] a1 2b3",
                                                   "peer[abc] via pointer"}));
}

// Closed means a broken pipe, EOF (by text or by ErrorKind::Eof), a closed connection, a reset or
// a timeout; any other error is not closed.
TEST(IsClosed, Texts) {
  struct Case {
    core::Error err;
    bool want;
  } cases[] = {
      {core::Error("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe"), true},
      {core::Error("EOF"), true},
      {core::Error("short read", core::ErrorKind::Eof), true},
      {core::Error("read tcp: use of closed network connection"), true},
      {core::Error("read: connection reset by peer"), true},
      {core::Error("read tcp 127.0.0.1:1: i/o timeout"), true},
      {core::Error("packet too long"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClosed(c.err), c.want) << c.err.Text();
}

// The first call passes. At 9 minutes the call is skipped; at exactly 10 minutes it passes, so the
// interval is inclusive. At 11 minutes it is skipped again because the window restarted at 10.
TEST(Debounce, OnePerInterval) {
  Debounce d(std::chrono::minutes(10));
  auto t0 = Debounce::Clock::now();
  EXPECT_FALSE(d.Skip(t0));
  EXPECT_TRUE(d.Skip(t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(d.Skip(t0 + std::chrono::minutes(10)));
  EXPECT_TRUE(d.Skip(t0 + std::chrono::minutes(11)));
}

// Two failures within the interval: both tasks end normally and write a stack; one notice
// goes to the program's notifier, with the host, the command line and the stack.
TEST(Recover, DeliversOneNoticePerInterval) {
  std::mutex mu;
  std::vector<std::string> notices;
  CrashNoticeSettings s;
  s.Notify = [&](const std::string& text) {
    std::lock_guard l(mu);
    notices.push_back(text);
  };
  {
    CrashReporter r(s);
    for (int i = 0; i < 2; i++) {
      testing::internal::CaptureStderr();
      bool after = false;
      // Recover catches the thrown exception and returns normally, so the next statement still
      // runs.
      r.Recover([] { throw std::runtime_error("boom"); });
      after = true;
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(after);
      EXPECT_FALSE(err.empty()) << "failure " << i << " wrote no stack";
      EXPECT_EQ(err.find("boom"), std::string::npos) << "the failure value is not printed";
    }
    r.Recover([] {});  // a task that does not fail sends nothing
    // Waits for pending notice delivery before the reporter is destroyed at the end of the block
    // and the notices are read.
    r.Wait();
  }
  ASSERT_EQ(notices.size(), 1u);
  const std::string& text = notices[0];
  ASSERT_GE(text.size(), 6u);
  // The notice is wrapped in triple backticks and contains a "# " line with the command line.
  EXPECT_EQ(text.substr(0, 3), "```");
  EXPECT_NE(text.find("# " + CommandLine() + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "```");
}

TEST(Recover, NothingDeliveredWithoutNotifierOrWhenDisabled) {
  int delivered = 0;
  CrashNoticeSettings none;  // the default: no notifier
  CrashNoticeSettings disabled;
  disabled.Notify = [&](const std::string&) { delivered++; };
  disabled.EnablePanicsReports = false;
  // With no notifier, or with reports disabled, a failure still writes a stack to stderr but
  // delivers nothing; throwing an int shows that exceptions of any type are caught.
  for (const auto& s : {none, disabled}) {
    CrashReporter r(s);
    testing::internal::CaptureStderr();
    r.Recover([] { throw 42; });
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    r.Wait();
  }
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace rtclib::opt
