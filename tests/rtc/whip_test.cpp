/*
 * Tests the WHIP client against a scripted endpoint process whose request path picks its reply.
 * Each client test starts a fresh endpoint, points a WhipClient at one path, calls Offer and/or
 * Delete, and then reads the endpoint's cumulative request log to check what was actually sent.
 * The last three tests call the parsing helpers (ResolveReference, ParseRetryAfter,
 * ParseIceServers) directly on fixed inputs, with no server. Log capture is used to show that
 * tokens and TURN credentials stay out of every log line.
 */
#include "rtc/whip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "core/log.h"
#include "net/http.h"
#include "rtc/whip_scripted.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using rtctest::Scripted;
using testsupport::Process;

// A distinctive string, so any captured log line that holds it can only be a leak of the token.
constexpr const char* kToken = "s3cret-token";
// A minimal SDP. Only its bytes matter: the endpoint's log must show this exact body on every
// POST, redirected ones included.
constexpr const char* kOffer = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// DeleteTimeout is what ends the wait in DeleteIsBoundedInTime. MaxRetryAfter is the cap that
// turns "/busy/3600" into 5s in RetryAfterKeptAndCapped.
rtc::WhipSettings quick() {
  rtc::WhipSettings s;
  s.RequestTimeout = 5s;
  s.DeleteTimeout = 300ms;
  s.MaxRetryAfter = 5s;
  return s;
}

// One row per endpoint path. A followed 307 or 308 counts as 2 POSTs; the redirect loop counts 5,
// the first POST plus 4 redirects, before the limit error.
struct OfferCase {
  const char* name;
  const char* path;
  const char* token;
  const char* resource;  // the resolved session resource, or nullptr for a failure
  const char* error;     // the failure's text, with "%u" standing for the base URL
  int code;              // the failure's status code
  int posts;             // POSTs the endpoint saw
};

// Expected resources are relative to the endpoint's base URL. For "307 followed",
// "/ok/moved/res/1" shows that Location was resolved against the URL the client was redirected to.
const OfferCase kOfferCases[] = {
    {"relative location", "/ok/ep", "", "/ok/res/1", nullptr, 0, 1},
    {"absolute location", "/abs/ep", "", "/res/abs", nullptr, 0, 1},
    {"token accepted", "/auth/ep", kToken, "/res/auth", nullptr, 0, 1},
    {"307 followed", "/r307/ep", "", "/ok/moved/res/1", nullptr, 0, 2},
    {"308 followed", "/r308/ep", "", "/ok/moved/res/1", nullptr, 0, 2},
    {"wrong token", "/auth/ep", "wrong", nullptr, "WHIP: the endpoint refused the token (401 Unauthorized)",
     401, 1},
    {"no token", "/auth/ep", "", nullptr, "WHIP: the endpoint refused the token (401 Unauthorized)", 401, 1},
    {"403", "/forbidden/ep", kToken, nullptr, "WHIP: the endpoint refused the token (403 Forbidden)", 403, 1},
    {"301 refused", "/r301/ep", "", nullptr,
     "WHIP: the endpoint answered 301 Moved Permanently; only 307 and 308 redirects keep the offer", 301, 1},
    {"302 refused", "/r302/ep", "", nullptr,
     "WHIP: the endpoint answered 302 Found; only 307 and 308 redirects keep the offer", 302, 1},
    {"redirect loop", "/loop/ep", "", nullptr, "WHIP: more than 4 redirects", 0, 5},
    {"no location", "/nolocation/ep", "", nullptr, "WHIP: the answer has no Location", 0, 1},
    {"not sdp", "/notsdp/ep", "", nullptr, "WHIP: the answer is not application/sdp", 0, 1},
    {"unknown endpoint", "/nothing", "", nullptr, "WHIP: the endpoint refused the offer (404 Not Found)", 404,
     1},
    {"busy", "/busy/2", "", nullptr, "WHIP: the endpoint is unavailable (503 Service Unavailable)", 503, 1},
    {"body over the bound", "/huge/body", "", nullptr, "Post \"%u/huge/body\": reply body over 131072 bytes",
     0, 1},
    {"headers over the bound", "/huge/headers", "", nullptr,
     "Post \"%u/huge/headers\": reply headers over 4096 bytes", 0, 1},
};

TEST(WhipClient, OfferCases) {
  Scripted ep;
  // The endpoint URL with an empty path. It is prefixed to each expected resource and replaces
  // "%u" in expected errors.
  const std::string base = ep.Url("");
  for (const auto& c : kOfferCases) {
    SCOPED_TRACE(c.name);
    auto settings = quick();
    // This is the bound that "/huge/headers" exceeds; the expected error names the same 4096.
    settings.MaxHeaders = 4096;
    rtc::WhipClient client(ep.Url(c.path), c.token, settings);
    // The endpoint keeps every request it has seen, so only entries after `before` belong to this
    // case.
    size_t before = ep.Log()["requests"].size();
    auto answer = client.Offer(kOffer);
    auto log = ep.Log()["requests"];
    int posts = 0;
    for (size_t i = before; i < log.size(); i++) {
      EXPECT_EQ(log[i]["method"], "POST");
      EXPECT_EQ(log[i]["body"], kOffer);  // redirects keep the body
      EXPECT_EQ(log[i]["headers"]["content-type"], "application/sdp");
      // An empty token means none is sent: the Authorization header must be absent, not just
      // empty.
      if (*c.token) {
        EXPECT_EQ(log[i]["headers"]["authorization"], std::string("Bearer ") + c.token);
      } else {
        EXPECT_FALSE(log[i]["headers"].contains("authorization"));
      }
      posts++;
    }
    EXPECT_EQ(posts, c.posts);
    if (c.resource) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->Resource, base + c.resource);
      EXPECT_EQ(client.Resource(), base + c.resource);
      EXPECT_TRUE(answer->Sdp.starts_with("v=0\r\n"));
    } else {
      ASSERT_FALSE(answer);
      std::string want = c.error;
      // Only the first "%u" is replaced. For example, "Post \"%u/huge/body\"" becomes the quoted
      // full URL of that path.
      if (auto at = want.find("%u"); at != std::string::npos) want.replace(at, 2, base);
      EXPECT_EQ(answer.error().Text(), want);
      EXPECT_EQ(answer.error().Code(), c.code);
      // A failed Offer leaves no resource, so a later Delete has nothing to end.
      EXPECT_EQ(client.Resource(), "");
    }
  }
}

TEST(WhipClient, TokenNeverLogged) {
  Scripted ep;
  core::LogCapture capture;
  for (const char* path : {"/auth/ep", "/r307/ep", "/links/ep"}) {
    rtc::WhipClient client(ep.Url(path), kToken, quick());
    ASSERT_TRUE(client.Offer(kOffer)) << path;
    (void)client.Delete();
  }
  rtc::WhipClient wrong(ep.Url("/auth/ep"), "wrong-token", quick());
  EXPECT_FALSE(wrong.Offer(kOffer));
  // Without this check, an empty capture would pass the loop below trivially.
  ASSERT_FALSE(capture.Lines().empty());
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("turn-pass"), std::string::npos) << line;
  }
}

TEST(WhipClient, RetryAfterKeptAndCapped) {
  Scripted ep;
  struct {
    const char* path;
    std::chrono::milliseconds want;
  } cases[] = {{"/busy/2", 2s}, {"/busy/0", 0s}, {"/busy/soon", 0s}, {"/busy/3600", 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rtc::WhipClient client(ep.Url(c.path), "", quick());
    ASSERT_FALSE(client.Offer(kOffer));
    EXPECT_EQ(client.RetryAfter(), c.want);
  }
}

TEST(WhipClient, DeleteEndsTheResourceOnce) {
  Scripted ep;
  rtc::WhipClient client(ep.Url("/auth/ep"), kToken, quick());
  // With no resource yet, Delete succeeds without sending anything. The log then shows only one
  // DELETE in total.
  EXPECT_TRUE(client.Delete());  // nothing to delete yet
  ASSERT_TRUE(client.Offer(kOffer));
  ASSERT_TRUE(client.Delete());
  // After a successful delete, the resource is forgotten, so this call sends nothing either.
  EXPECT_TRUE(client.Delete());
  auto log = ep.Log();
  EXPECT_EQ(log["deleted"], nlohmann::json::array({"/res/auth"}));
  int deletes = 0;
  for (const auto& r : log["requests"]) {
    if (r["method"] != "DELETE") continue;
    deletes++;
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(deletes, 1);
}

TEST(WhipClient, DeleteIsBoundedInTime) {
  Scripted ep;
  rtc::WhipClient client(ep.Url("/slowres/ep"), "", quick());
  ASSERT_TRUE(client.Offer(kOffer));
  auto gone = client.Delete();  // the server never answers; DeleteTimeout ends the wait
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Kind(), core::ErrorKind::Timeout);
}

TEST(WhipClient, LinkHeadersNameIceServers) {
  Scripted ep;
  core::LogCapture capture;
  rtc::WhipClient client(ep.Url("/links/ep"), "", quick());
  auto answer = client.Offer(kOffer);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->Stun.size(), 1u);
  EXPECT_EQ(answer->Stun[0].Host, "127.0.0.1");
  EXPECT_EQ(answer->Stun[0].Port, 3479);
  ASSERT_EQ(answer->Turn.size(), 1u);
  EXPECT_EQ(answer->Turn[0].Username, "u");
  EXPECT_EQ(answer->Turn[0].Credential, "turn-pass");
  EXPECT_EQ(answer->Turn[0].Transport, "udp");
  // A second answer with the same TURN server is not noticed again.
  rtc::WhipClient again(ep.Url("/links/ep"), "", quick());
  ASSERT_TRUE(again.Offer(kOffer));
  int notices = 0;
  // Exactly one notice across two separate clients shows that the repeat check outlives a single
  // WhipClient.
  for (const auto& l : capture.Lines()) notices += l.find("is not supported") != std::string::npos;
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(
      capture.Contains("WHIP: TURN server turn:127.0.0.1:3480?transport=udp is not supported; no relayed "
                       "candidates are gathered"));
}

TEST(WhipClient, RefusesEndpointsThatAreNotHttp) {
  // Covers a non-http scheme, a URL with no scheme, an empty string and an https URL with no host.
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:8080/whip", "", "https:///nohost"}) {
    rtc::WhipClient client(url, "", quick());
    auto answer = client.Offer(kOffer);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().Text(), "WHIP: the endpoint URL is not an http or https URL") << url;
  }
  // A CR LF in the token would split the Authorization header into two lines, so Offer refuses it
  // with its own error.
  rtc::WhipClient broken("http://127.0.0.1:1/x", "a\r\nX-Evil: 1", quick());
  EXPECT_EQ(broken.Offer(kOffer).error().Text(), "WHIP: the token holds a line break");
}

TEST(WhipResolve, Rfc3986Examples) {
  // RFC 3986 section 5.4, on an http base.
  const std::string base = "http://a/b/c/d;p?q";
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://o:8443/r/1", "https://o:8443/r/1"},
  };
  for (const auto& c : cases) {
    // Each expected result is the reference resolved against base, following the RFC's table, plus
    // one absolute https reference kept as it is.
    auto got = rtc::ResolveReference(base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  // These references parse as URLs, but their schemes are not http or https, so resolution fails.
  for (const char* bad : {"ftp://x/y", "mailto:a@b", "javascript:alert(1)"}) {
    auto got = rtc::ResolveReference(base, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "WHIP: a Location is not an http or https URL");
  }
}

TEST(WhipRetryAfter, SecondsAndDates) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {"3", 3s},
      {" 10 ", 10s},
      {"0", 0s},
      {"99999999999999999999", 24h},
      {"-1", 0s},
      {"1.5", 0s},
      {"", 0s},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5s},
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0s},  // in the past
      {"soon", 0s},
  };
  // Plain seconds may have surrounding spaces. An overflowing number is capped at 24h. Negative,
  // fractional, empty and unparsable values give 0. A date 5 s after `now` gives 5s, and a past
  // date gives 0.
  for (const auto& c : cases) EXPECT_EQ(rtc::ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(WhipLinks, IceServerValues) {
  // Each string is one Link header value. Only links whose rel list includes ice-server count, and
  // quoted parameters may hold ';', ',' and escaped quotes.
  auto got = rtc::ParseIceServers({
      R"(<stun:stun.example.net>; rel="ice-server")",
      R"(<stuns:[::1]:5350>;rel=ice-server, <turns:t.example:443?transport=tcp>; rel="ice-server"; )"
      R"(username="a;b"; credential="p,q\"r"; credential-type="password")",
      R"(<https://example.net/next>; rel="next", <stun:other.example>; rel="preconnect ice-server")",
      R"(<stun:bad:port>; rel="ice-server", <stun:x:70000>; rel="ice-server", <sip:x>; rel="ice-server")",
      R"(<stun:unterminated>; rel="ice-server; x=")",
  });
  // Four survive: stun.example.net, [::1], the turns server and other.example. A bad port, port
  // 70000 and the sip scheme are dropped, and the last value yields nothing.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Host, "stun.example.net");
  // With no port given, a stun URL gets 3478.
  EXPECT_EQ(got[0].Port, 3478);
  EXPECT_EQ(got[1].Host, "::1");
  EXPECT_EQ(got[1].Port, 5350);
  // The stuns scheme sets Secure, and its bracketed IPv6 host is stored without the brackets.
  EXPECT_TRUE(got[1].Secure);
  EXPECT_EQ(got[2].Type, rtc::IceServer::Kind::Turn);
  EXPECT_EQ(got[2].Port, 443);
  EXPECT_EQ(got[2].Transport, "tcp");
  EXPECT_EQ(got[2].Username, "a;b");
  EXPECT_EQ(got[2].Credential, "p,q\"r");
  EXPECT_EQ(got[3].Host, "other.example");
}

}  // namespace
