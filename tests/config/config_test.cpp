/*
 * Tests the build identity strings and the host and link filters in config.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// UserAgent and ProductInfo are put together from the version, the codename and the OS, and
// ProductInfo adds Arch. The preprocessor block pins the exact text on 64-bit x86 Linux.
TEST(Config, IdentityStrings) {
  EXPECT_EQ(Version, "5.0.4");
  EXPECT_EQ(Codename, "Kestrava");
  EXPECT_EQ(UserAgent, "VostrelScreenSharing/v5.0.4 (Kestrava " + OS + ")");
  EXPECT_EQ(ProductInfo, "Vostrel ScreenSharing Module v5.0.4 (Kestrava) " + OS + " " + Arch);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(UserAgent, "VostrelScreenSharing/v5.0.4 (Kestrava linux)");
  EXPECT_EQ(ProductInfo, "Vostrel ScreenSharing Module v5.0.4 (Kestrava) linux amd64");
#endif
}

// A host passes only as a subdomain of a listed domain. Case is ignored, at least one label must
// come before the domain, the domain must end the host, and its dot must be a real dot.
TEST(Config, DomainsAllowed) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"live.vostrel.com", true},
      {"LIVE.Vostrel.COM", true},
      {"a.b.vostrel.tv", true},
      {"x.vostrel-cdn.com", true},
      {"vostrel.com", false},              // the bare domain
      {".vostrel.com", false},             // nothing before the dot
      {"live.vostrel.com.evil.io", false}, // a listed domain followed by another
      {"live.vostrel.community", false},
      {"livevostrel.com", false},
      {"live.vostrelxcom", false},         // the dot is literal
      {"", false},
      {"a.localhost", true},               // the development domain of test builds
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host), c.allowed) << c.host;
}

// Hosts of any length are answered without recursion; past the longest DNS name they are refused.
TEST(Config, LongHostsAreAnsweredAndRefused) {
  const std::string suffix = ".vostrel.com";
  struct Case {
    size_t length;
    bool allowed;
  } cases[] = {
      {kMaxHostLength, true},
      {kMaxHostLength + 1, false},
      {40000, false},
      {1 << 20, false},
  };
  for (const auto& c : cases) {
    // Each host is padded with 'a' to exactly the case's length, so kMaxHostLength itself passes
    // and one character more fails.
    std::string host(c.length - suffix.size(), 'a');
    host += suffix;
    EXPECT_EQ(HostAllowed(host), c.allowed) << c.length;
  }
}

// A link passes only with http or https, in any case, and an allowed host; a good scheme does not
// rescue the bare domain.
TEST(Config, OnlyWebLinksAreAllowed) {
  struct Case {
    const char* scheme;
    bool allowed;
  } cases[] = {
      {"http", true}, {"https", true}, {"HTTPS", true}, {"ftp", false}, {"file", false},
      {"ws", false},  {"wss", false},  {"rtmp", false}, {"", false},    {"httpss", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkAllowed(c.scheme, "live.vostrel.com"), c.allowed) << c.scheme;
    EXPECT_FALSE(LinkAllowed(c.scheme, "vostrel.com")) << c.scheme;
  }
}

}  // namespace
}  // namespace config
