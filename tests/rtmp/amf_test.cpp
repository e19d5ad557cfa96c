/*
 * Tests AMF encoding and decoding through the free functions putAmf and getAmf and through the AMF
 * cursor. putAmf writes into a caller-sized buffer and returns the number of bytes written, or
 * nothing when the value does not fit. getAmf returns a pair of bytes consumed and value, where 0
 * and Null mean nothing was decoded. Dict keeps keys sorted, and that order shows up in the wire
 * layout, in decoding and in both text formats. The tests also cover logged unsupported kinds and
 * the refusals for depth and key count.
 */
#include "rtmp/amf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/log.h"

namespace rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 4096-byte buffer is large enough for every value these tests encode. The result is cut to
// the length putAmf reports, or emptied when it fails, so the test also fails through the EXPECT.
Bytes put(const Value& v) {
  Bytes b(4096);
  auto n = putAmf(b, v);
  EXPECT_TRUE(n);
  b.resize(n ? *n : 0);
  return b;
}

// Integers of each width and sign are written in the same nine-byte number form. The "nested" case
// shows that Dict holds its keys sorted: "b" is inserted first but "a" is written first.
TEST(Amf, WritesTheWireLayout) {
  struct Case {
    const char* name;
    Value v;
    Bytes want;
  } cases[] = {
      {"integer 239", 239, {0x00, 0x40, 0x6D, 0xE0, 0, 0, 0, 0, 0}},
      {"unsigned 1", uint32_t(1), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"negative", int64_t(-2), {0x00, 0xC0, 0x00, 0, 0, 0, 0, 0, 0}},
      {"text", "connect", cat({{0x02, 0x00, 0x07}, text("connect")})},
      {"empty text", "", {0x02, 0x00, 0x00}},
      {"absent", Null{}, {0x05}},
      {"object", Dict{{"app", "live"}},
       cat({{0x03, 0x00, 0x03}, text("app"), {0x02, 0x00, 0x04}, text("live"), {0, 0, 9}})},
      {"empty object", Dict{}, {0x03, 0x00, 0x00, 0x09}},
      {"nested, keys in order", Dict{{"b", Dict{}}, {"a", Null{}}},
       cat({{0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x03, 0, 0, 9, 0, 0, 9}})},
  };
  for (const auto& c : cases) EXPECT_EQ(put(c.v), c.want) << c.name;
}

TEST(Amf, UnsupportedKindsAreLoggedAndLeftOut) {
  core::LogCapture log;
  // put expects putAmf to succeed, so an unsupported kind counts as a success that writes zero
  // bytes and logs the type.
  EXPECT_EQ(put(true), Bytes{});
  EXPECT_TRUE(log.Contains("Unsupported type: true"));
  // Inside an object the entry goes whole, so the object stays readable.
  Bytes b = put(Dict{{"a", 1}, {"flag", false}});
  // The whole "flag" entry is left out, key included, so the bytes equal those of the object
  // without it.
  EXPECT_EQ(b, put(Dict{{"a", 1}}));
  // Decoding consumes every byte, so leaving the entry out did not leave a key without a value.
  auto [n, v] = getAmf(b);
  EXPECT_EQ(n, b.size());
  EXPECT_TRUE(log.Contains("Unsupported type: false"));
}

TEST(Amf, TooSmallABufferIsAnError) {
  // Every prefix of the buffer that cannot hold the whole value fails; none writes a part.
  Value v = Dict{{"app", "live"}, {"tcUrl", std::string(300, 'x')}, {"n", 3}};
  Bytes full = put(v);
  // Every size from 0 up to one byte short of the full encoding must fail.
  for (size_t size = 0; size < full.size(); size++) {
    Bytes b(size);
    EXPECT_FALSE(putAmf(b, v)) << size;
  }
  // After "x" is written, even less than full.size() - 1 bytes remain, so the write of v fails and
  // the position must stay where it was.
  AMF amf(full.size() - 1);
  ASSERT_TRUE(amf.Write("x"));
  size_t p = amf.Pos();
  EXPECT_FALSE(amf.Write(v));
  EXPECT_EQ(amf.Pos(), p);
}

TEST(Amf, Reads) {
  struct Case {
    const char* name;
    Bytes in;
    size_t n;  // 0: nothing decoded
    Value want;
  } cases[] = {
      {"number", {0x00, 0x40, 0x6D, 0xE0, 0, 0, 0, 0, 0}, 9, 239},
      {"short number", {0x00, 0x40, 0x6D}, 0, Null{}},
      {"text", cat({{0x02, 0x00, 0x02}, text("ok"), {0xAA}}), 5, "ok"},
      {"truncated text", {0x02, 0x00, 0x05, 'a', 'b', 'c'}, 0, Null{}},
      {"truncated length", {0x02, 0x00}, 0, Null{}},
      {"null", {0x05}, 1, Null{}},
      {"empty object", {0x03, 0x00, 0x00, 0x09}, 4, Dict{}},
      {"object without its end marker", {0x03, 0x00, 0x00}, 0, Null{}},
      {"ecma array, count not checked",
       cat({{0x08, 0, 0, 0, 1}, {0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x05, 0, 0, 9}}), 16,
       Dict{{"a", Null{}}, {"b", Null{}}}},
      {"short ecma array", {0x08, 0, 0, 0}, 0, Null{}},
      {"repeated key keeps the later value",
       {0x03, 0x00, 0x01, 'k', 0x05, 0x00, 0x01, 'k', 0x02, 0, 1, 'v', 0, 0, 9},
       15,
       Dict{{"k", "v"}}},
      {"truncated key", {0x03, 0x00, 0x05, 'a', 'b'}, 0, Null{}},
      {"property value truncated", {0x03, 0x00, 0x01, 'a', 0x00, 0x01}, 0, Null{}},
      {"nothing", {}, 0, Null{}},
  };
  // Every failure case expects n of 0 and a Null value, so a caller can tell failure by the
  // consumed count alone.
  for (const auto& c : cases) {
    auto [n, v] = getAmf(c.in);
    EXPECT_EQ(n, c.n) << c.name;
    EXPECT_EQ(v, c.want) << c.name << ": " << FormatSharp(v);
  }
}

TEST(Amf, UnknownMarkersSpoilTheEnclosingObject) {
  core::LogCapture log;
  // The object's only property has an unknown marker, so the whole object fails with n 0 and Null
  // rather than being returned with that property missing. The type is logged once.
  auto [n, v] = getAmf(Bytes{0x03, 0x00, 0x01, 'b', 0x01, 0x01, 0x00, 0x00, 0x09});
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Unsupported type: 1"});
}

TEST(Amf, DeepNestingIsRefusedNotRecursedInto) {
  // A server could nest objects until the reader's stack runs out.
  Bytes b;
  // 200000 nested objects each open with one key "a", then one null and 200000 end markers follow,
  // which is far deeper than the reader accepts.
  for (int i = 0; i < 200000; i++) b.insert(b.end(), {0x03, 0x00, 0x01, 'a'});
  b.push_back(0x05);
  for (int i = 0; i < 200000; i++) b.insert(b.end(), {0, 0, 9});
  EXPECT_EQ(getAmf(b).first, 0u);

  Value v = Null{};
  // Exactly kMaxDepth levels of nesting must encode and decode back to an equal value, so the
  // depth limit is inclusive.
  for (int i = 0; i < kMaxDepth; i++) v = Dict{{"a", v}};
  Bytes ok = put(v);
  auto [n, back] = getAmf(ok);
  EXPECT_EQ(n, ok.size());
  EXPECT_EQ(back, v);
}

// Keys in descending order are the worst case for a sorted insert; objects up to the key cap
// decode sorted, larger ones are refused.
TEST(Amf, ObjectsWithManyKeys) {
  // Writes keys from k(keys-1) down to k000000, each entry taking 2 + 7 + 1 = 10 bytes, so every
  // insert goes before all the keys already held.
  auto object = [](size_t keys) {
    Bytes b{0x03};
    for (size_t i = keys; i-- > 0;) {
      std::string k = fmt::format("k{:06}", i);
      b.insert(b.end(), {0x00, uint8_t(k.size())});
      b.insert(b.end(), k.begin(), k.end());
      b.insert(b.end(), {0x05});
    }
    b.insert(b.end(), {0, 0, 9});
    return b;
  };
  struct Case {
    size_t keys;
    bool decoded;
  } cases[] = {{kMaxKeys, true}, {kMaxKeys + 1, false}, {60000, false}};
  for (const auto& c : cases) {
    Bytes b = object(c.keys);
    auto [n, v] = getAmf(b);
    // A refused object decodes as n 0, whether it is one key over kMaxKeys or far beyond it.
    EXPECT_EQ(n, c.decoded ? b.size() : 0u) << c.keys;
    if (!c.decoded) continue;
    ASSERT_TRUE(v.Object());
    ASSERT_EQ(v.Object()->Size(), c.keys);
    // Keys come out in ascending order whatever order they arrived in.
    EXPECT_EQ(v.Object()->Entries().front().first, "k000000");
    EXPECT_EQ(v.Object()->Entries().back().first, fmt::format("k{:06}", c.keys - 1));
  }
  // A repeated key keeps the later value, as Set does.
  Bytes twice = {0x03, 0, 1, 'a', 0x02, 0, 1, 'x', 0, 1, 'b', 0x05, 0, 1, 'a', 0x02, 0, 1, 'y', 0, 0, 9};
  // Key "a" appears twice with "b" between; the result holds "a" once with the later value "y".
  EXPECT_EQ(getAmf(twice).second, Value(Dict{{"a", "y"}, {"b", Null{}}}));
}

TEST(Amf, CursorReadsInTurnAndStopsAtTheEnd) {
  AMF w(1024);
  ASSERT_TRUE(w.Write("_result"));
  ASSERT_TRUE(w.Write(2));
  ASSERT_TRUE(w.Write(Null{}));
  ASSERT_TRUE(w.Write(Dict{{"level", "status"}}));
  // The reading cursor gets its own copy of the written bytes and starts at position 0.
  AMF r(Bytes(w.Bytes().begin(), w.Bytes().end()));
  EXPECT_EQ(r.Read(), Value("_result"));
  EXPECT_EQ(r.Read(), Value(2));
  // ReadObject on the null returns nothing but still moves past it, since the next ReadObject gets
  // the Dict.
  EXPECT_FALSE(r.ReadObject());  // the null
  auto obj = r.ReadObject();
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (Dict{{"level", "status"}}));
  EXPECT_EQ(r.Pos(), w.Bytes().size());
  // Reading at the end returns Null and leaves the position at the end.
  EXPECT_TRUE(r.Read().IsNull());
  EXPECT_EQ(r.Pos(), w.Bytes().size());

  // An undecodable value leaves the position where it was.
  AMF bad(Bytes{0x02, 0x00, 0x09, 'x'});
  EXPECT_TRUE(bad.Read().IsNull());
  EXPECT_EQ(bad.Pos(), 0u);
}

TEST(Amf, PrintsReadablyAndDeterministically) {
  // The keys are inserted unsorted, yet both formats print them sorted, so the output stays the
  // same for equal values.
  Dict d{{"level", "status"}, {"code", "NetStream.Publish.Start"}, {"n", 1.5}, {"o", Dict{{"x", Null{}}}}};
  EXPECT_EQ(FormatSharp(d),
            "rtmp.Dict{\"code\":\"NetStream.Publish.Start\", \"level\":\"status\", \"n\":1.5, "
            "\"o\":rtmp.Dict{\"x\":nil}}");
  EXPECT_EQ(Format(d), "map[code:NetStream.Publish.Start level:status n:1.5 o:map[x:<nil>]]");
  // Quotes and backslashes are escaped, a newline is written as \n and a control byte as \x with
  // two hex digits.
  EXPECT_EQ(FormatSharp("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(FormatSharp(239), "239");
}

}  // namespace
}  // namespace rtmp
