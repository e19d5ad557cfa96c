/*
 * Checks the engine.io payload parser and frame writer against one shared table of cases. Each
 * case's text is parsed into its complete frames plus an optional error and a malformed flag. The
 * error-free cases are then re-encoded with AppendFrame to show the round trip is byte-exact. A
 * frame's length counts its type byte plus its data bytes. A last test checks that DecodePacket
 * and DecodeSession refuse JSON nested past core::kMaxJsonDepth.
 */
#include "eio/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/nesting.h"
#include "eio/packet.h"

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<eio::Frame> frames;  // complete frames before any fault
  std::string err;                 // empty: the whole text parses
  // Set only where a length was read as a number but is not positive; syntax faults and an early
  // end leave it false.
  bool malformed = false;
};

// Lengths count bytes: "ž" and "ť" are two bytes each, so "4žluť" is 7 bytes but 5 characters.
const ParseCase kParseCases[] = {
    {"empty", "", {}, ""},
    {"one frame without data", "1:6", {{'6', ""}}, ""},
    {"two frames", "1:25:4abcd", {{'2', ""}, {'4', "abcd"}}, ""},
    {"data holding frame syntax", "7:43:4abc1:3", {{'4', "3:4abc"}, {'3', ""}}, ""},
    {"non-ASCII counted in bytes", "7:4žluť1:2", {{'4', "žluť"}, {'2', ""}}, ""},
    {"non-ASCII counted in characters", "5:4žluť", {{'4', "žlu"}}, "unexpected EOF"},
    {"cut in the middle", "1:210:4abc", {{'2', ""}}, "unexpected EOF"},
    {"no colon after frames", "1:24", {{'2', ""}}, "unexpected EOF"},
    {"only a number", "12", {}, "unexpected EOF"},
    {"zero length", "1:20:1:3", {{'2', ""}}, "invalid frame length 0", true},
    {"negative length", "-4:1bye", {}, "invalid frame length -4", true},
    {"not a number", "1:2x:4a", {{'2', ""}}, "parse frame length \"x\": invalid syntax"},
    {"empty length", ":4a", {}, "parse frame length \"\": invalid syntax"},
    {"number with trailing text", "3 :4ab", {}, "parse frame length \"3 \": invalid syntax"},
    {"length out of range",
     "99999999999999999999:4",
     {},
     "parse frame length \"99999999999999999999\": value out of range"},
    {"length beyond any buffer", "9223372036854775807:4", {}, "unexpected EOF"},
};

TEST(Payload, Parse) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    eio::Payload p = eio::ParsePayload(c.text);
    EXPECT_EQ(p.Frames, c.frames);
    if (c.err.empty()) {
      // The message is streamed only when the check fails, so Err is dereferenced only when it
      // holds a value.
      EXPECT_FALSE(p.Err.has_value()) << p.Err->Text();
    } else {
      ASSERT_TRUE(p.Err.has_value());
      EXPECT_EQ(p.Err->Text(), c.err);
    }
    EXPECT_EQ(p.Malformed, c.malformed);
  }
}

// Whole payloads come back byte for byte from their frames.
TEST(Payload, FramesEncodeBackToTheText) {
  for (const auto& c : kParseCases) {
    // Cases with an error are skipped because their frames do not cover the whole text.
    if (!c.err.empty()) continue;
    SCOPED_TRACE(c.name);
    std::string out;
    for (const auto& f : c.frames) eio::AppendFrame(out, f.Type, f.Data);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Payload, AppendFrameCountsBytes) {
  std::string out = "x";
  eio::AppendFrame(out, '1', "bye");
  eio::AppendFrame(out, '2', "");
  // "kůň" is 5 bytes, since "ů" and "ň" take two each, so with its type byte the length is 6.
  eio::AppendFrame(out, '4', "kůň");
  EXPECT_EQ(out, "x4:1bye1:26:4kůň");
}

}  // namespace

// The JSON inside frames: nesting is refused on the text before anything is parsed.
TEST(Packet, NestingIsBounded) {
  // Gives `depth` nested empty arrays, so depth 2 is "[[]]".
  auto data = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    size_t depth;  // of the value under "x", inside the packet's two objects
    bool ok;
  } cases[] = {{core::kMaxJsonDepth - 2, true}, {core::kMaxJsonDepth - 1, false}, {20000, false}};
  for (const auto& c : cases) {
    auto p = eio::DecodePacket(R"({"name":"message","data":{"messages":["m"],"x":)" + data(c.depth) + "}}");
    EXPECT_EQ(p.has_value(), c.ok) << c.depth;
    if (p) {
      EXPECT_EQ(p->Messages, std::vector<std::string>{"m"});
    }
    auto s = eio::DecodeSession(R"({"sid":"s","x":{"y":)" + data(c.depth) + "}}");
    EXPECT_EQ(s.has_value(), c.ok) << c.depth;
  }
}
