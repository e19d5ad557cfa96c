/*
 * Checks title cleaning and icon choice with table-driven cases. Titles stop at a NUL, have each
 * invalid UTF-8 byte replaced by U+FFFD, or are read as Latin-1 when flagged. Icons are the
 * largest well-formed entry of a width, height, pixels list, or none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/icon.h"
#include "platform/x11/text.h"

namespace {

using platform::x11::CleanTitle;

TEST(X11Title, CleanedForTheReport) {
  using namespace std::string_literals;
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char* name;
    std::string raw;
    bool latin1;
    std::string want;
  } cases[] = {
      {"plain", "Terminal", false, "Terminal"},
      {"valid multi-byte kept", "Ünïcode ✓ 😀", false, "Ünïcode ✓ 😀"},
      {"cut at NUL", "left\0right"s, false, "left"},
      {"stray byte",
       "a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"cut sequence at end", "ab\xE2\x82", false, "ab" + fffd + fffd},
      {"latin-1 STRING", "caf\xE9", true, "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTitle(c.raw, c.latin1), c.want) << c.name;

  std::string longTitle;
  for (int i = 0; i < 2000; i++) longTitle += "é";
  std::string cut = CleanTitle(longTitle);
  // Each é is two bytes in UTF-8, so a cut that falls only on character boundaries leaves exactly
  // twice MaxTitleChars bytes.
  EXPECT_EQ(cut.size(), platform::x11::MaxTitleChars * 2) << "cut by characters, never inside one";
}

TEST(X11Icon, LargestOnBlackFromUntrustedProperty) {
  using V = std::vector<unsigned long>;
  struct {
    const char* name;
    V data;
    int want;  // side of the icon chosen, 0 for none
  } cases[] = {
      {"empty", {}, 0},
      {"zero width", {0, 5}, 0},
      {"pixels missing", {4, 4, 1, 2, 3}, 0},
      {"absurd size", {0xFFFFFFFF, 0xFFFFFFFF, 1}, 0},
      {"one", {1, 1, 0xFF112233}, 1},
      {"largest of two", V{1, 1, 0xFF000000, 2, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 2},
      {"good then truncated", {1, 1, 0xFF000000, 8, 8, 1}, 1},
  };
  // A later entry whose pixels run short, as 8x8 with one pixel, is skipped while an earlier good
  // entry is still chosen.
  for (const auto& c : cases) {
    auto img = platform::x11::IconOnBlack(c.data);
    if (c.want == 0) {
      EXPECT_FALSE(img) << c.name;
      continue;
    }
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->Bounds(), core::Rect::Sized(0, 0, c.want, c.want)) << c.name;
  }
  // Straight alpha becomes premultiplied colour over opaque black.
  auto img = platform::x11::IconOnBlack(V{2, 1, 0x80FF0000, 0x00FFFFFF});
  ASSERT_TRUE(img);
  // Alpha 0x80 over black scales red 255 by 128/255 to 128, and a fully transparent pixel becomes
  // opaque black.
  EXPECT_EQ(img->At(0, 0), (core::Color{128, 0, 0, 255}));
  EXPECT_EQ(img->At(1, 0), (core::Color{0, 0, 0, 255}));
}

}  // namespace
