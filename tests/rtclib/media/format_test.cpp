/*
 * Checks the built-in H264 and opus formats and the helpers that weigh, order, filter and pick
 * remote formats against ours. Compatibility gives a weight where 0 means unusable.
 * SelectCompatibleFormats drops zeros and orders the rest by weight, and SelectFeedbacks filters
 * rtcp-fb values. SelectFormat walks our supported formats in order and merges the first one the
 * remote offers with the remote's payload type and feedback. ParseParams turns fmtp lines into a
 * key-value map.
 */
#include "rtclib/media/format.h"

#include <gtest/gtest.h>

namespace rtclib::media {
namespace {

// Builds a 90 kHz remote format with the given payload type, no channels, no feedback and a single
// fmtp line; the name defaults to "H264".
Format h264(uint8_t pt, std::string params, std::string name = "H264") {
  return Format{pt, std::move(name), 90000, 0, {}, {std::move(params)}};
}

TEST(Formats, BuiltIn) {
  EXPECT_EQ(H264(), (Format{120,
                            "H264",
                            90000,
                            0,
                            {"nack", "nack pli", "ccm fir", "goog-remb"},
                            {"level-asymmetry-allowed=1;packetization-mode=1"}}));
  EXPECT_EQ(Opus(), (Format{100, "opus", 48000, 2, {}, {"minptime=20"}}));
  ASSERT_EQ(SupportedFormats().size(), 2u);
  EXPECT_EQ(SupportedFormats()[0], H264());
  EXPECT_EQ(SupportedFormats()[1], Opus());
  // Kind ignores case, so "OPUS" is audio, while PCMU, which is not opus, comes out as video.
  EXPECT_EQ(Kind(Opus()), TrackKind::Audio);
  EXPECT_EQ(Kind(Format{.Name = "OPUS"}), TrackKind::Audio);
  EXPECT_EQ(Kind(H264()), TrackKind::Video);
  EXPECT_EQ(Kind(Format{.Name = "PCMU"}), TrackKind::Video);
  EXPECT_EQ(String(TrackKind::Audio), "audio");
  EXPECT_EQ(String(TrackKind::Video), "video");
  // A value outside the enum prints as its number.
  EXPECT_EQ(String(TrackKind(7)), "7");
}

TEST(Formats, Compatibility) {
  struct Case {
    const char* name;
    Format remote;
    int want;
  };
  // The weights decompose as 1 for a name match ignoring case, plus 1 for each local fmtp
  // parameter the remote matches. An exact "H264" name also earns a bonus from the first two hex
  // digits of profile-level-id, read in either case: 42 adds 10, 4d adds 20, 64 adds nothing.
  // Baseline with both our parameters is 1 + 2 + 10 = 13, and main with packetization-mode=1 is 1
  // + 1 + 20 = 22.
  const Case cases[] = {
      {"baseline with our parameters",
       h264(96, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"), 13},
      {"main", h264(96, "packetization-mode=1;profile-level-id=4d001f"), 22},
      {"high: no bonus", h264(96, "profile-level-id=640c1f"), 1},
      {"upper-case hex", h264(96, "profile-level-id=4D001F"), 21},
      {"bad profile-level-id", h264(96, "profile-level-id=zz001f"), 1},
      {"short profile-level-id", h264(96, "profile-level-id=42e0"), 1},
      {"lower-case name: same codec, no profile bonus",
       h264(96, "packetization-mode=1;profile-level-id=42e01f", "h264"), 2},
      {"packetization mode 0", h264(96, "packetization-mode=0;level-asymmetry-allowed=1"), 2},
      {"no parameters", Format{96, "H264", 90000, 0, {}, {}}, 1},
      {"parameters over two fmtp lines",
       Format{96, "H264", 90000, 0, {}, {"packetization-mode=1", "level-asymmetry-allowed=1"}}, 3},
      {"opus", Opus(), 0},
      {"VP8", Format{96, "VP8", 90000, 0, {}, {}}, 0},
  };
  // Each remote format is weighed against our H264.
  for (const auto& c : cases) EXPECT_EQ(Compatibility(c.remote, H264()), c.want) << c.name;
  // A local parameter with an empty value matches a remote that lacks it.
  EXPECT_EQ(Compatibility(Format{.Name = "x"}, Format{.Name = "X", .Params = {"flag"}}), 2);
}

// Opus is dropped, and the expected order is 99 (22), then 97, 100, 103 (12), then 98, 101 (2),
// then 96, 102 (1). This holds only if the sort is stable.
TEST(Formats, SelectCompatibleFormatsOrdersByWeightKeepingRemoteOrder) {
  // Eight formats: more than a sort might keep in place; equal weights stay in remote order.
  std::vector<Format> remote = {
      h264(96, "profile-level-id=640c1f"),                        // 1
      Opus(),                                                     // 0: dropped
      h264(97, "packetization-mode=1;profile-level-id=42e01f"),   // 12
      h264(98, "packetization-mode=1"),                           // 2
      h264(99, "packetization-mode=1;profile-level-id=4d001f"),   // 22
      h264(100, "packetization-mode=1;profile-level-id=42001f"),  // 12
      h264(101, "packetization-mode=1"),                          // 2
      h264(102, "profile-level-id=640c1f"),                       // 1
      h264(103, "packetization-mode=1;profile-level-id=42e01f"),  // 12
  };
  // Only payload 97 gets feedback. After selection transport-cc is gone while NACK and goog-remb
  // remain, in remote order and spelling, and its params are left as the remote sent them.
  remote[2].Feedback = {"transport-cc", "NACK", "goog-remb"};
  auto got = SelectCompatibleFormats(remote, H264());
  std::vector<int> order;
  for (const auto& f : got) order.push_back(f.Payload);
  EXPECT_EQ(order, (std::vector<int>{99, 97, 100, 103, 98, 101, 96, 102}));
  EXPECT_EQ(got[1].Feedback, (std::vector<std::string>{"NACK", "goog-remb"}));
  EXPECT_EQ(got[1].Params, remote[2].Params);
  EXPECT_TRUE(SelectCompatibleFormats(std::vector<Format>{Opus()}, H264()).empty());
}

TEST(Formats, SelectFeedbacks) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  };
  // Output follows our list order (nack, nack pli, ccm fir, goog-remb) in the remote's spelling,
  // matched ignoring case. Every remote duplicate is kept, and "nack  pli" with two spaces or an
  // empty value matches nothing.
  const Case cases[] = {
      {"our order, remote spelling", {"NACK PLI", "transport-cc", "nack"}, {"nack", "NACK PLI"}},
      {"duplicates kept", {"goog-remb", "nack", "Nack", "ccm fir"}, {"nack", "Nack", "ccm fir", "goog-remb"}},
      {"nothing supported", {"transport-cc", "nack  pli", ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectFeedbacks(c.in), c.want) << c.name;
}

TEST(Formats, SelectFormat) {
  Format remoteH264{96, "h264", 90000, 0, {"nack", "transport-cc"}, {"profile-level-id=42e01f"}};
  Format remoteOpus{111, "OPUS", 48000, 2, {}, {"useinbandfec=1"}};
  // Our order decides, the requested payload type and feedback are kept, our parameters used.
  auto f = SelectFormat(std::vector<Format>{remoteOpus, remoteH264}, SupportedFormats());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Format{96, "h264", 90000, 0, {"nack"}, H264().Params}));
  f = SelectFormat(std::vector<Format>{remoteOpus}, SupportedFormats());
  ASSERT_TRUE(f);
  // Opus keeps payload 111 and the remote spelling, but useinbandfec=1 is replaced by our
  // minptime=20.
  EXPECT_EQ(*f, (Format{111, "OPUS", 48000, 2, {}, {"minptime=20"}}));
  // Neither an unknown codec nor an empty list selects anything.
  EXPECT_FALSE(SelectFormat(std::vector<Format>{Format{96, "VP8", 90000}}, SupportedFormats()));
  EXPECT_FALSE(SelectFormat({}, SupportedFormats()));
}

TEST(Formats, ParseParams) {
  struct Case {
    const char* name;
    std::vector<std::string> params;
    std::map<std::string, std::string> want;
  };
  // Lines split on ';' and each piece at its first '=' past the first character. So "=b" stays a
  // key with an empty value, "c=d=e" keeps "d=e" as its value, and " f" is not trimmed. Later keys
  // overwrite earlier ones across lines, and empty pieces leave one empty key.
  const Case cases[] = {
      {"pairs",
       {"level-asymmetry-allowed=1;packetization-mode=1"},
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}},
      {"flag, leading equals, value with equals, no trimming",
       {"a;=b;c=d=e; f=1"},
       {{"a", ""}, {"=b", ""}, {"c", "d=e"}, {" f", "1"}}},
      {"later keys win, across lines", {"a=1;a=2", "a=3;b"}, {{"a", "3"}, {"b", ""}}},
      {"empty pieces", {";", ""}, {{"", ""}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseParams(Format{.Params = c.params}), c.want) << c.name;
}

}  // namespace
}  // namespace rtclib::media
