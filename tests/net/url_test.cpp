/*
 * Checks ParseUrl, the URL accessors and the query helpers. Each accepted URL must print back its
 * exact text through String(), with the scheme lower-cased. Each rejection's text is the quoted
 * input after "parse ", followed by a colon and the reason.
 */
#include "net/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace net {
namespace {

// Host keeps the port while Hostname() drops it and any IPv6 brackets. User info is absent from
// Host, and the fragment is not in RawQuery, yet String() still restores both. A scheme without
// "//", as in mailto, leaves Host empty and puts the rest in Path.
TEST(Url, ParsesPartsAsWritten) {
  struct Case {
    const char* text;
    const char *scheme, *host, *hostname, *port, *path, *query;
  } cases[] = {
      {"https://Live.Vostrel.com:8443/api/x?b=2&a=1#f", "https", "Live.Vostrel.com:8443", "Live.Vostrel.com", "8443",
       "/api/x", "b=2&a=1"},
      {"http://user:pw@a.vostrel.com", "http", "a.vostrel.com", "a.vostrel.com", "", "", ""},
      {"rtmp://127.0.0.1:1935/mgw/0", "rtmp", "127.0.0.1:1935", "127.0.0.1", "1935", "/mgw/0", ""},
      {"http://[::1]:80/p", "http", "[::1]:80", "::1", "80", "/p", ""},
      {"mailto:someone", "mailto", "", "", "", "someone", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
    EXPECT_EQ(u->String(), c.text) << "round trip";
  }
}

// Because the scheme is stored lower-cased, String() gives the lower-case form whatever case the
// input used.
TEST(Url, SchemeIsReadInLowerCase) {
  for (const char* text : {"HTTPS://a.vostrel.com/x", "HttpS://a.vostrel.com/x", "https://a.vostrel.com/x"}) {
    auto u = ParseUrl(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->Scheme, "https") << text;
    EXPECT_EQ(u->String(), "https://a.vostrel.com/x") << text;
  }
}

// An empty input, one with no colon, and one starting with "://" all count as missing a scheme.
// The control-character reason alone carries the "net/url: " prefix.
TEST(Url, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "parse \"\": missing protocol scheme"},
      {"not a url", "parse \"not a url\": missing protocol scheme"},
      {"://x.vostrel.com", "parse \"://x.vostrel.com\": missing protocol scheme"},
      {"http://a b.vostrel.com/", "parse \"http://a b.vostrel.com/\": invalid character \" \" in host name"},
      {"http://a.vostrel.com:80x/", "parse \"http://a.vostrel.com:80x/\": invalid port \":80x\" after host"},
      {"http://a.vostrel.com/%zz", "parse \"http://a.vostrel.com/%zz\": invalid URL escape \"%zz\""},
      {"http://a.vostrel.com/\n", "parse \"http://a.vostrel.com/\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

// The host that the allow-list sees must be the host that is dialled: no escapes, no second
// colon, no empty or out-of-range port, brackets only around an IPv6 literal.
TEST(Url, HostAndPortCannotDisagree) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  } cases[] = {
      {"http://a:1:2/", "invalid port \":1:2\" after host"},
      {"http://x%2F.vostrel.com/", "invalid character \"%\" in host name"},
      {"http://evil.com:.vostrel.com:/", "invalid port \":.vostrel.com:\" after host"},
      {"http://a.vostrel.com:/", "invalid port \":\" after host"},
      {"http://a.vostrel.com:65536/", "invalid port \":65536\" after host"},
      {"http://a.vostrel.com:0065535/", "invalid port \":0065535\" after host"},
      {"http://evil.com;.vostrel.com/", "invalid character \";\" in host name"},
      {"http://evil.com&.vostrel.com/", "invalid character \"&\" in host name"},
      {"http://a[::1]/", "invalid character \"[\" in host name"},
      {"http://[::1%25eth0]/", "invalid character \"%\" in host name"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://u%zz@a.vostrel.com/", "invalid URL escape \"%zz\""},
      {"http://a.vostrel.com:65535/", nullptr},
      {"http://[::ffff:127.0.0.1]:1/", nullptr},
      {"http://a_b-c~d.vostrel.com/", nullptr},
  };
  // A null error means the URL must parse. On an unexpected success, the failure message shows the
  // host and port that would have been used.
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(u) << c.text << ": " << u.error().Text();
      continue;
    }
    ASSERT_FALSE(u) << c.text << " gave host " << u->Hostname() << " port " << u->Port();
    // Ports are refused when empty, above 65535, or written with leading zeros, even if the value
    // fits, as ":0065535" does. Percent signs are refused in hosts, even inside brackets, while
    // "_", "-" and "~" are allowed.
    EXPECT_EQ(u.error().Text(), fmt::format("parse \"{}\": {}", c.text, c.error));
  }
}

TEST(Url, QueryIsReencodedWithNamesInByteOrder) {
  // ParseQuery decodes "+" as a space and %XX escapes. A name without "=", like "empty", gets one
  // empty value.
  Values v = ParseQuery("t=1&EIO=3&b64=1&name=a+b%26c&sid=x%2Fy&empty");
  EXPECT_EQ(v["name"], std::vector<std::string>{"a b&c"});
  EXPECT_EQ(v["sid"], std::vector<std::string>{"x/y"});
  // EncodeQuery sorts names by byte value, so "EIO" comes before "b64", and writes an empty value
  // as "name=". QueryEscape encodes each UTF-8 byte of "é", turns the space into "+", and leaves
  // "~", ".", "_" and "-" alone.
  EXPECT_EQ(EncodeQuery(v), "EIO=3&b64=1&empty=&name=a+b%26c&sid=x%2Fy&t=1");
  EXPECT_EQ(QueryEscape("é ~._-"), "%C3%A9+~._-");
}

}  // namespace
}  // namespace net
