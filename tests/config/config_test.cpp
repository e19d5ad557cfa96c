#include "config/config.h"

#include <gtest/gtest.h>

namespace config {
namespace {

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

}  // namespace
}  // namespace config
