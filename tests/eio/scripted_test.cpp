// Payloads no engine.io server sends (cut, malformed, character-counted, server pings) come
// from the devservice's scripted API endpoint: a base URL with a path of its own keeps the
// requests away from the real engine.io server, and every reply is queued by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "eio/conn.h"
#include "eio_service.h"

namespace {

using namespace std::chrono_literals;
using eiotest::WaitUntil;
using nlohmann::json;

// 96 bytes, with a ping interval that keeps the ping task quiet.
const std::string kSession =
    R"({"sid":"abcdefghijklmnopqrstuvwxyz012","upgrades":[],"pingInterval":3600000,"pingTimeout":60000})";
const std::string kSubscription = R"(66:4{"name":"subscribe","data":{"version":"0.3","channels":["test"]}})";

struct Reply {
  int status;
  std::string body;
};

struct Case {
  const char* name;
  std::vector<Reply> replies;  // in the order requests get them; "ok" after the last
  std::vector<std::string> input = {};
  std::string log = {};                 // a line that must be logged ("" for none)
  std::vector<std::string> posts = {};  // bodies that must have been posted, in order
  bool sidDropped = false;              // a GET carried the sid and a later one had none
};

const Case kCases[] = {
    {"two message frames in one payload",
     {{200,
       R"(49:4{"name":"message","data":{"messages":["a","b"]}}45:4{"name":"message","data":{"messages":["c"]}})"}},
     {"a", "b", "c"},
     "MSG c"},
    {"a frame cut in the middle",
     {{200, R"(45:4{"name":"message","data":{"messages":["a"]}}40:4{"name":"message","data")"}},
     {"a"},
     "Warn: unexpected EOF"},
    {"zero length",
     {{200,
       R"(45:4{"name":"message","data":{"messages":["a"]}}0:45:4{"name":"message","data":{"messages":["b"]}})"}},
     {"a"},
     "Error: invalid frame length 0"},
    {"negative length", {{200, "-5:4abcd"}}, {}, "Error: invalid frame length -5"},
    {"length not a number", {{200, "x:4{}"}}, {}, R"(Warn: parse frame length "x": invalid syntax)"},
    {"non-ASCII counted in bytes",
     {{200, R"(50:4{"name":"message","data":{"messages":["žluť"]}})"}},
     {"žluť"},
     "MSG žluť"},
    {"non-ASCII counted in characters",
     {{200, R"(48:4{"name":"message","data":{"messages":["žluť"]}})"}},
     {},
     "Warn: unexpected EOF"},
    {"other packets are ignored",
     {{200, R"(1:31:6)"
            "43:4{\"name\":\"other\",\"data\":{\"messages\":[\"x\"]}}"
            "1:9"}},
     {},
     ""},
    {"a server ping is answered with a pong carrying its data", {{200, "6:2probe"}}, {}, "", {"6:3probe"}},
    {"an open packet sets the session and subscribes", {{200, "97:0" + kSession}}, {}, "", {kSubscription}},
    {"an open packet with the largest ping interval",
     {{200,
       R"(109:0{"sid":"abcdefghijklmnopqrstuvwxyz012","upgrades":[],"pingInterval":9223372036854775807,"pingTimeout":60000})"}},
     {},
     "",
     {kSubscription}},
    {"an open packet whose ping interval is no integer is dropped",
     {{200,
       R"(96:0{"sid":"abcdefghijklmnopqrstuvwxyz012","upgrades":[],"pingInterval":1.5e30,"pingTimeout":60000})"}},
     {},
     ""},
    {"a close packet forgets the session",
     {{200, "97:0" + kSession}, {200, "ok"}, {200, "1:1"}},
     {},
     "",
     {kSubscription},
     true},
    {"a refused poll forgets the session",
     {{200, "97:0" + kSession}, {200, "ok"}, {400, R"({"code":1,"message":"Session ID unknown"})"}},
     {},
     "Error: 400 Bad Request",
     {kSubscription},
     true},
};

// The engine.io requests that reached the scripted endpoint, in order.
json pollRequests(testsupport::DevService& dev) {
  json out = json::array();
  for (const auto& r : dev.Requests())
    if (r.at("url").get<std::string>().starts_with("/scripted/engine.io/?")) out.push_back(r);
  return out;
}

bool hasSid(const json& request) {
  return request.at("url").get<std::string>().find("&sid=") != std::string::npos;
}

TEST(EioScripted, Payloads) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    eiotest::EioService svc;
    testsupport::DevService& dev = svc.Dev();
    dev.SetDefaultReply(200, "ok");
    for (const auto& r : c.replies) dev.QueueReply(r.status, r.body, "text/plain");
    core::LogCapture log;
    auto conn = eio::NewConn(dev.Url("/scripted"), {"test"}, eio::Settings{20ms, 1h, 10s});

    // Enough requests for every reply, and a few "ok" ones after them.
    ASSERT_TRUE(WaitUntil([&] { return pollRequests(dev).size() >= c.replies.size() + 3; }));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.WaitFor(c.log, 5000)) << c.log;
    }
    conn->Close();

    std::vector<std::string> input;
    while (auto m = conn->Input().Recv()) input.push_back(*m);
    EXPECT_EQ(input, c.input);

    json requests = pollRequests(dev);
    std::vector<std::string> posts;
    for (const auto& r : requests)
      if (r.at("method") == "POST") posts.push_back(r.at("body"));
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back(), "4:1bye");
    posts.pop_back();
    EXPECT_EQ(posts, c.posts);

    // After the session is lost, every later request goes without it.
    std::optional<size_t> lastWithSid;
    for (size_t i = 0; i < requests.size(); i++)
      if (hasSid(requests[i])) lastWithSid = i;
    if (c.posts.empty()) {
      EXPECT_FALSE(lastWithSid.has_value());
    } else if (c.sidDropped) {
      ASSERT_TRUE(lastWithSid.has_value());
      ASSERT_LT(*lastWithSid + 1, requests.size());
    } else if (c.posts == std::vector<std::string>{kSubscription}) {
      // The session stays: the farewell still carries it.
      ASSERT_TRUE(lastWithSid.has_value());
      EXPECT_EQ(*lastWithSid, requests.size() - 1);
    }
    if (c.posts == std::vector<std::string>{kSubscription}) {
      EXPECT_NE(requests[1].at("url").get<std::string>().find("&sid=abcdefghijklmnopqrstuvwxyz012&t=2&"),
                std::string::npos);
    }
  }
}

}  // namespace
