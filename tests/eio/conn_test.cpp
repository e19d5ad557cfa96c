// The message channel against the devservice's real engine.io 3 server.
#include "eio/conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "eio_service.h"

namespace {

using namespace std::chrono_literals;
using eiotest::EioService;
using eiotest::WaitUntil;
using nlohmann::json;

// Pings only when a test asks for them, polls quickly.
eio::Settings fast() {
  return eio::Settings{50ms, 60s, 20s};
}

std::string header(const json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (h.at(0) == name) return h.at(1).get<std::string>();
  return "";
}

// Waits until `n` sessions exist and the last has subscribed; the sessions.
json waitSubscribed(EioService& svc, size_t n = 1) {
  json sessions;
  bool ok = WaitUntil([&] {
    sessions = svc.Sessions();
    return sessions.size() == n && !sessions.back().at("subscriptions").empty();
  });
  EXPECT_TRUE(ok) << sessions.dump();
  return sessions;
}

std::vector<std::string> receive(eio::Conn& c, size_t n) {
  std::vector<std::string> got;
  while (got.size() < n) {
    auto m = c.Input().RecvFor(10s);
    if (!m) break;
    got.push_back(*m);
  }
  return got;
}

TEST(EioConn, FirstPollHandshakesAndSubscribesOnce) {
  EioService svc;
  core::LogCapture log;
  auto conn = eio::NewConn(svc.Url(), {"test"}, fast());
  json sessions = waitSubscribed(svc);
  ASSERT_EQ(sessions.size(), 1u);
  std::string sid = sessions[0].at("sid");
  EXPECT_TRUE(log.Contains("Message Server: " + svc.Url()));

  json requests = svc.Requests();
  ASSERT_GE(requests.size(), 2u);
  const json& first = requests[0];
  EXPECT_EQ(first.at("method"), "GET");
  EXPECT_EQ(first.at("url"), fmt::format("/engine.io/?EIO=3&b64=1&pid={}&t=1&transport=polling", getpid()));
  EXPECT_EQ(header(first, "user-agent"), config::UserAgent);
  EXPECT_EQ(header(first, "content-type"), "text/plain;charset=utf-8");

  // The subscription is the next request, posted on the new session.
  const json& second = requests[1];
  EXPECT_EQ(second.at("method"), "POST");
  EXPECT_EQ(second.at("query"),
            fmt::format("EIO=3&b64=1&pid={}&sid={}&t=2&transport=polling", getpid(), sid));
  EXPECT_EQ(header(second, "content-type"), "text/plain;charset=utf-8");
  EXPECT_EQ(sessions[0].at("posts")[0],
            R"(66:4{"name":"subscribe","data":{"version":"0.3","channels":["test"]}})");

  ASSERT_EQ(svc.Push("test", {"one", "two", "three"}), 1);
  EXPECT_EQ(receive(*conn, 3), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(log.Contains("MSG two"));

  // Still one session with one subscription once messages have flowed.
  sessions = svc.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("subscriptions").size(), 1u);
  EXPECT_EQ(EioService::Packets(sessions[0], "message").size(), 1u);
  conn->Close();
}

// Over-long poll replies, plain or compressed, are errors of that poll alone: the next poll
// opens the session and messages flow.
TEST(EioConn, OverlongPollRepliesAreErrors) {
  EioService svc;
  core::LogCapture log;
  svc.Dev().Control("POST", "/_control/hostile", {{"path", "/engine.io"}, {"kind", "big"}});
  svc.Dev().Control("POST", "/_control/hostile", {{"path", "/engine.io"}, {"kind", "gzip"}});
  auto conn = eio::NewConn(svc.Url(), {"test"}, fast());
  waitSubscribed(svc);
  ASSERT_EQ(svc.Push("test", {"after"}), 1);
  EXPECT_EQ(receive(*conn, 1), std::vector<std::string>{"after"});
  size_t errors = 0;
  for (const auto& l : log.Lines()) {
    errors += l.starts_with("Error: Get \"http://127.0.0.1:") && l.ends_with("reply body over 4194304 bytes");
    EXPECT_LT(l.size(), 2000u);
  }
  EXPECT_EQ(errors, 2u);
  EXPECT_EQ(svc.Dev().Control("GET", "/_control/hostile")["served"].size(), 2u);
  conn->Close();
}

// Lengths count bytes on both sides: a subscription to a non-ASCII channel and non-ASCII
// messages (with text that looks like frames) pass whole.
TEST(EioConn, NonAsciiTextPassesBothWays) {
  EioService svc;
  auto conn = eio::NewConn(svc.Url(), {"kanál", "b"}, fast());
  json sessions = waitSubscribed(svc);
  EXPECT_EQ(sessions[0].at("channels"), (json{"kanál", "b"}));
  EXPECT_EQ(EioService::Packets(sessions[0], "error").size(), 0u);

  std::vector<std::string> messages = {"žluťoučký kůň", R"({"key":"k","data":{"status":"stop"}})", "3:4ab",
                                       "日本語"};
  ASSERT_EQ(svc.Push("kanál", messages), 1);
  EXPECT_EQ(receive(*conn, messages.size()), messages);
  conn->Close();
}

TEST(EioConn, RefusedPollOpensAFreshSessionAndSubscribesAgain) {
  EioService svc;
  core::LogCapture log;
  auto conn = eio::NewConn(svc.Url(), {"test"}, fast());
  json sessions = waitSubscribed(svc);
  std::string old = sessions[0].at("sid");

  svc.Drop(old);
  sessions = waitSubscribed(svc, 2);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].at("subscriptions").size(), 1u);
  EXPECT_EQ(sessions[1].at("subscriptions").size(), 1u);
  EXPECT_TRUE(log.Contains("Error: 400 Bad Request"));

  // The refused request carried the old sid, and the request after it was a handshake.
  json requests = svc.Requests();
  size_t refused = requests.size();
  for (size_t i = 0; i < requests.size(); i++) {
    if (requests[i].at("status") == 400) {
      refused = i;
      break;
    }
  }
  ASSERT_LT(refused + 1, requests.size()) << requests.dump();
  EXPECT_NE(requests[refused].at("query").get<std::string>().find("sid=" + old), std::string::npos);
  EXPECT_EQ(requests[refused + 1].at("method"), "GET");
  EXPECT_EQ(requests[refused + 1].at("query").get<std::string>().find("sid="), std::string::npos);
  EXPECT_EQ(requests[refused + 1].at("status"), 200);

  ASSERT_EQ(svc.Push("test", {"after"}), 1);
  EXPECT_EQ(receive(*conn, 1), (std::vector<std::string>{"after"}));
  conn->Close();
}

// A ping posted on a lost session is refused late, after the poll task has opened the next
// session: that refusal must not throw the new session away (its subscription would be
// orphaned and its messages lost). The ping goes out while the poll's own refusal is held
// back, and its refusal comes well after the next handshake.
TEST(EioConn, LateRefusalOfAnOldSessionKeepsTheNewOne) {
  EioService svc;
  svc.Configure({{"pingInterval", 100}, {"refusalDelay", {{"GET", 400}, {"POST", 1200}}}});
  auto conn = eio::NewConn(svc.Url(), {"test"}, eio::Settings{100ms, 60s, 20s});
  std::string old = waitSubscribed(svc)[0].at("sid");
  svc.Drop(old);
  json fresh = waitSubscribed(svc, 2)[1];
  std::string sid = fresh.at("sid");

  // Once every refusal of the old session is out, the new one goes on being polled.
  auto carries = [](const json& r, const std::string& s) {
    return r.at("query").get<std::string>().find("sid=" + s) != std::string::npos;
  };
  json requests;
  int64_t lastRefusal = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        requests = svc.Requests();
        lastRefusal = 0;
        for (const auto& r : requests) {
          if (!carries(r, old)) continue;
          if (r.at("status") == 0) return false;
          if (r.at("status") == 400) lastRefusal = std::max(lastRefusal, r.at("finished").get<int64_t>());
        }
        int later = 0;
        for (const auto& r : requests)
          if (carries(r, sid) && r.at("method") == "GET" && r.at("time").get<int64_t>() > lastRefusal)
            later++;
        return later >= 3;
      },
      15s))
      << requests.dump();
  // The case did arise: a ping on the old session was refused after the new session opened.
  EXPECT_GT(lastRefusal, fresh.at("created").get<int64_t>());
  EXPECT_EQ(svc.Sessions().size(), 2u);
  ASSERT_EQ(svc.Push("test", {"kept"}), 1);
  EXPECT_EQ(receive(*conn, 1), (std::vector<std::string>{"kept"}));
  conn->Close();
}

TEST(EioConn, PingsFollowTheSessionIntervalButNoFasterThanMinQueryInterval) {
  struct Case {
    const char* name;
    int serverInterval;  // ms, announced in the handshake
    std::chrono::milliseconds minQuery;
    int expectedGap;  // ms
  };
  const Case cases[] = {
      {"session interval above the minimum", 300, 100ms, 300},
      {"session interval below the minimum", 50, 250ms, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EioService svc;
    svc.Configure({{"pingInterval", c.serverInterval}});
    // The no-session interval is long: pings at the expected pace come from the session.
    auto conn = eio::NewConn(svc.Url(), {"test"}, eio::Settings{c.minQuery, 60s, 20s});
    std::vector<json> pings;
    ASSERT_TRUE(WaitUntil([&] {
      json sessions = svc.Sessions();
      if (sessions.empty()) return false;
      pings = EioService::Packets(sessions[0], "ping");
      return pings.size() >= 6;
    }));
    conn->Close();
    // Server clock: each ping is sent an interval after the previous one was answered, so the
    // gaps hold whatever the network delays (one millisecond for the clock's resolution).
    for (size_t i = 1; i < pings.size(); i++) {
      int64_t gap = pings[i].at("time").get<int64_t>() - pings[i - 1].at("time").get<int64_t>();
      EXPECT_GE(gap, c.expectedGap - 1) << "ping " << i;
      EXPECT_EQ(pings[i].at("data"), nullptr);
    }
    EXPECT_EQ(svc.Sessions().size(), 1u);
  }
}

TEST(EioConn, ClosePostsByeClosesInputAndIsIdempotent) {
  EioService svc;
  auto conn = eio::NewConn(svc.Url(), {"test"}, fast());
  waitSubscribed(svc);
  ASSERT_EQ(svc.Push("test", {"pending"}), 1);
  ASSERT_TRUE(WaitUntil([&] { return conn->Input().Size() == 1; }));

  conn->Close();
  json session = svc.Sessions()[0];
  EXPECT_EQ(session.at("posts").back(), "4:1bye");
  auto closes = EioService::Packets(session, "close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("data"), "bye");
  EXPECT_EQ(session.at("open"), false);

  // What arrived before Close is still read, then the queue reports its end.
  EXPECT_TRUE(conn->Input().Closed());
  EXPECT_EQ(conn->Input().Recv(), "pending");
  EXPECT_EQ(conn->Input().Recv(), std::nullopt);

  size_t posts = session.at("posts").size();
  size_t requests = svc.Requests().size();
  conn->Close();
  EXPECT_EQ(svc.Sessions()[0].at("posts").size(), posts);
  // Both tasks have ended: nothing more reaches the server.
  EXPECT_EQ(svc.Requests().size(), requests);
}

// A server that does not answer the farewell keeps the poll waiting; Close cuts it instead of
// waiting for the HTTP time-out, and the cut is not reported as a failure.
TEST(EioConn, CloseCutsAPollTheServerHolds) {
  EioService svc;
  svc.Configure({{"ignoreClose", true}, {"pingInterval", 60000}});
  core::LogCapture log;
  auto conn = eio::NewConn(svc.Url(), {"test"}, eio::Settings{50ms, 60s, 60s});
  std::string sid = waitSubscribed(svc)[0].at("sid");
  ASSERT_TRUE(WaitUntil([&] {
    json requests = svc.Requests();
    const json& last = requests.back();
    return last.at("method") == "GET" && last.at("status") == 0 &&
           last.at("query").get<std::string>().find("sid=" + sid) != std::string::npos;
  }));

  auto start = std::chrono::steady_clock::now();
  conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(svc.Sessions()[0].at("posts").back(), "4:1bye");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("Error"), std::string::npos) << line;
}

// A poll task waiting for room in a full queue must not keep Close from ending.
TEST(EioConn, CloseReleasesAPollWaitingForRoom) {
  EioService svc;
  auto conn = eio::NewConn(svc.Url(), {"test"}, fast());
  waitSubscribed(svc);
  std::vector<std::string> messages;
  for (int i = 0; i < 1100; i++) messages.push_back("m" + std::to_string(i));
  ASSERT_EQ(svc.Push("test", messages), 1);
  ASSERT_TRUE(WaitUntil([&] { return conn->Input().Size() == eio::InputCapacity; }));

  auto start = std::chrono::steady_clock::now();
  conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (size_t i = 0; i < eio::InputCapacity; i++) ASSERT_EQ(conn->Input().Recv(), messages[i]);
  EXPECT_EQ(conn->Input().Recv(), std::nullopt);
}

// The devservice speaks plain http only: a message server given as https fails and is never
// asked in the clear.
TEST(EioConn, HttpsUrlIsNeverTriedOverHttp) {
  EioService svc;
  // A scheme is case-insensitive: every spelling of https stays on https.
  for (const char* scheme : {"https", "HTTPS", "HttpS"}) {
    SCOPED_TRACE(scheme);
    core::LogCapture log;
    size_t errorsBefore = svc.Dev().Control("GET", "/_control/stats").at("clientErrors").get<size_t>();
    std::string url = fmt::format("{}://127.0.0.1:{}", scheme, svc.Dev().Port());
    auto conn = eio::NewConn(url, {"test"}, fast());
    std::vector<std::string> errors;
    ASSERT_TRUE(WaitUntil([&] {
      errors.clear();
      for (const auto& l : log.Lines())
        if (l.starts_with("Error: ")) errors.push_back(l);
      return errors.size() >= 3;
    }));
    conn->Close();
    for (const auto& e : errors) {
      EXPECT_NE(e.find("\"https://127.0.0.1:"), std::string::npos) << e;
      EXPECT_EQ(e.find("http://"), std::string::npos) << e;
    }
    EXPECT_TRUE(svc.Requests().empty());
    EXPECT_TRUE(svc.Sessions().empty());
    // The attempts did reach the port, as TLS that the plain server could not read.
    EXPECT_GE(svc.Dev().Control("GET", "/_control/stats").at("clientErrors").get<size_t>() - errorsBefore,
              errors.size());
  }
}

}  // namespace
