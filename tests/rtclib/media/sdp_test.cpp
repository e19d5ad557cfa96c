/*
 * Tests the SDP reader and writer as a pair. Parse turns text into a Session whose session
 * records, media sections and per-payload Format entries are checked field by field. Write renders
 * a Session back to CRLF text that Parse must read into an equal value. Tables of malformed or
 * oversized inputs check the exact error text, which names the 1-based line that failed, and a
 * Limits value caps total size, line length, media count and attributes. A last test pins down
 * when a direction attribute becomes a media section's Mode.
 */
#include "rtclib/media/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace rtclib::media {
namespace {

// Inserts '\r' before every '\n', so "a\nb\n" becomes "a\r\nb\r\n"; text that already has CRLF
// would get a doubled '\r', so it is only given LF text.
std::string crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An answer of the shape media servers send: session-level ICE credentials, a video section
// with two formats, feedback on one of them, a wildcard rtcp-fb, a data channel and a
// multicast connection line.
constexpr std::string_view kAnswer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "c=IN IP4 224.2.1.1/127/3\n"
    "b=AS:2000\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "a=msid-semantic: WMS *\n"
    "a=ice-ufrag:srv1\n"
    "m=video 9/2 UDP/TLS/RTP/SAVPF 96 97\n"
    "c=IN IP6 ::1/2\n"
    "a=rtpmap:96 H264/90000\n"
    "a=rtcp-fb:96 nack\n"
    "a=rtcp-fb:96 nack pli\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:97 opus/48000/2\n"
    "a=rtcp-fb:* transport-cc\n"
    "a=rtpmap:98 VP8/90000\n"
    "a=recvonly\n"
    "a=mid:0\n"
    "a=ssrc:1111 cname:abc\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "a=sctp-port:5000\n";

TEST(SDPReader, ReadsRecordsFromLFOrCRLF) {
  // Runs every check on the LF fixture and on its CRLF copy, so both line endings must yield the
  // same Session.
  for (const auto& text : {std::string(kAnswer), crlf(kAnswer)}) {
    auto s = Parse(text);
    ASSERT_TRUE(s) << s.error().Text();
    // The session id is larger than 32 bits, so the reader must keep it in a 64-bit unsigned
    // field.
    EXPECT_EQ(s->Origin, (Origin{"-", 4611731400430051336u, 2, "IN", "IP4", "127.0.0.1"}));
    EXPECT_EQ(s->Name, "-");
    EXPECT_EQ(s->Connection, (Connection{"IN", "IP4", "224.2.1.1", 127, 3}));
    EXPECT_EQ(s->Bandwidth, std::vector<std::string>{"AS:2000"});
    // A single "t=0 0" line compares equal to one value-initialized Timing.
    EXPECT_EQ(s->Timing, std::vector<Timing>{Timing{}});
    EXPECT_EQ(
        s->Attributes,
        (std::vector<Attr>{{"group", "BUNDLE 0 1"}, {"msid-semantic", " WMS *"}, {"ice-ufrag", "srv1"}}));
    ASSERT_EQ(s->Media.size(), 2u);
    const auto& v = s->Media[0];
    EXPECT_EQ(v.Type, "video");
    EXPECT_EQ(v.Port, 9);
    // "9/2" on the m= line gives Port 9 and PortCount 2.
    EXPECT_EQ(v.PortCount, 2);
    EXPECT_EQ(v.Mode, "recvonly");
    // An IP6 address takes no ttl, so the single "/2" is the address count and the ttl stays 0.
    EXPECT_EQ(v.Connection, (Connection{"IN", "IP6", "::1", 0, 2}));
    ASSERT_EQ(v.Format.size(), 2u);
    // The rtpmap, rtcp-fb and fmtp lines for a listed payload type are folded into its Format,
    // with feedback kept in file order: "nack" before "nack pli".
    EXPECT_EQ(
        v.Format[0],
        (Format{
            96, "H264", 90000, 0, {"nack", "nack pli"}, {"packetization-mode=1;profile-level-id=42e01f"}}));
    // The third rtpmap field "/2" becomes the channel count; with no feedback or fmtp lines for
    // 97, both lists are empty.
    EXPECT_EQ(v.Format[1], (Format{97, "opus", 48000, 2, {}, {}}));
    // A wildcard and an rtpmap of a payload type the media line does not list stay attributes.
    EXPECT_EQ(v.Attributes, (std::vector<Attr>{{"rtcp-fb", "* transport-cc"},
                                               {"rtpmap", "98 VP8/90000"},
                                               {"mid", "0"},
                                               {"ssrc", "1111 cname:abc"}}));
    const auto& d = s->Media[1];
    // "webrtc-datachannel" is not a payload number, so it is kept as text in FormatTokens and no
    // Format is built.
    EXPECT_TRUE(d.Format.empty());
    EXPECT_EQ(d.FormatTokens, std::vector<std::string>{"webrtc-datachannel"});
    EXPECT_EQ(d.Attributes, (std::vector<Attr>{{"sctp-port", "5000"}}));
  }
}

// The expected text differs from the input only in where a=recvonly lands, so this test fixes the
// writer's order as well as its content.
TEST(SDPReader, WritesBackWhatItRead) {
  auto s = Parse(kAnswer);
  ASSERT_TRUE(s);
  // The writer puts each format's lines before the mode and the other attributes.
  EXPECT_EQ(Write(*s), crlf("v=0\n"
                            "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
                            "s=-\n"
                            "c=IN IP4 224.2.1.1/127/3\n"
                            "b=AS:2000\n"
                            "t=0 0\n"
                            "a=group:BUNDLE 0 1\n"
                            "a=msid-semantic: WMS *\n"
                            "a=ice-ufrag:srv1\n"
                            "m=video 9/2 UDP/TLS/RTP/SAVPF 96 97\n"
                            "c=IN IP6 ::1/2\n"
                            "a=rtpmap:96 H264/90000\n"
                            "a=rtcp-fb:96 nack\n"
                            "a=rtcp-fb:96 nack pli\n"
                            "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
                            "a=rtpmap:97 opus/48000/2\n"
                            "a=recvonly\n"
                            "a=rtcp-fb:* transport-cc\n"
                            "a=rtpmap:98 VP8/90000\n"
                            "a=mid:0\n"
                            "a=ssrc:1111 cname:abc\n"
                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                            "a=sctp-port:5000\n"));
  // Re-reading the written text must give back an equal Session, which requires the writer's
  // reordering to leave every attribute list the reader produces unchanged.
  auto again = Parse(Write(*s));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST(SDPWriter, DefaultsForEmptyFields) {
  Session s;
  // Assigning an empty Connection is what makes a c= line appear, written with the default
  // address.
  s.Connection = Connection{};
  Media m;
  m.Type = "audio";
  m.Proto = "RTP/AVP";
  // A Format with no Name writes only its payload number on the m= line and no a=rtpmap line.
  m.Format = {Format{.Payload = 0}};  // static type without rtpmap
  s.Media.push_back(m);
  EXPECT_EQ(Write(s), crlf("v=0\n"
                           "o=- 0 0 IN IP4 127.0.0.1\n"
                           "s=\n"
                           "c=IN IP4 127.0.0.1\n"
                           "t=0 0\n"
                           "m=audio 0 RTP/AVP 0\n"));
}

TEST(SDPReader, RefusesBadInputNamingTheLine) {
  const std::string head = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=x\nt=0 0\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // "double blank" shows that fields are split on single spaces, so an empty field is refused. The
  // id 18446744073709551616 is 2^64, one past the unsigned 64-bit maximum. "port huge" is reported
  // as a range error and not as bad media, while "-1" is bad media because it is not all digits.
  const Case cases[] = {
      {"empty", "", "sdp: empty description"},
      {"blank lines only", "\r\n\n", "sdp: empty description"},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\n", "sdp: line 1: expected v=0"},
      {"version 1", "v=1\n", "sdp: line 1: unsupported version"},
      {"two versions", head + "v=0\n", "sdp: line 5: v= out of place"},
      {"no origin", "v=0\ns=x\n", "sdp: missing o= line"},
      {"no name", "v=0\no=- 1 1 IN IP4 0.0.0.0\n", "sdp: missing s= line"},
      {"origin short", "v=0\no=- 1 1 IN IP4\n", "sdp: line 2: bad origin"},
      {"origin id not a number", "v=0\no=- x 1 IN IP4 a\n", "sdp: line 2: bad origin"},
      {"origin id above 64 bits", "v=0\no=- 18446744073709551616 1 IN IP4 a\n", "sdp: line 2: bad origin"},
      {"double blank", "v=0\no=-  1 1 IN IP4 a\n", "sdp: line 2: bad origin"},
      {"no equals sign", head + "a\n", "sdp: line 5: malformed line"},
      {"upper-case type", head + "A=x\n", "sdp: line 5: malformed line"},
      {"unknown type", head + "y=x\n", "sdp: line 5: unknown line type"},
      {"NUL", head + std::string("a=x\0y\n", 6), "sdp: line 5: control character"},
      {"bare CR", head + "a=x\ry\n", "sdp: line 5: control character"},
      {"empty attribute name", head + "a=:x\n", "sdp: line 5: bad attribute"},
      {"timing in media", head + "m=video 9 RTP/AVP 96\nt=0 0\n", "sdp: line 6: t= out of place"},
      {"bad timing", head + "t=0\n", "sdp: line 5: bad timing"},
      {"connection short", head + "c=IN IP4\n", "sdp: line 5: bad connection"},
      {"connection ttl above 255", head + "c=IN IP4 224.0.0.1/256\n", "sdp: line 5: bad connection"},
      {"connection IP6 with ttl", head + "c=IN IP6 ::1/2/3\n", "sdp: line 5: bad connection"},
      {"media short", head + "m=video 9\n", "sdp: line 5: bad media"},
      {"port not a number", head + "m=video x RTP/AVP 96\n", "sdp: line 5: bad media"},
      {"port 65536", head + "m=video 65536 RTP/AVP 96\n", "sdp: line 5: port above 65535"},
      {"port huge", head + "m=video 99999999999999999999999 RTP/AVP 96\n", "sdp: line 5: port above 65535"},
      {"negative port", head + "m=video -1 RTP/AVP 96\n", "sdp: line 5: bad media"},
      {"port count 65536", head + "m=video 9/65536 RTP/AVP 96\n", "sdp: line 5: port count above 65535"},
      {"payload 128", head + "m=video 9 RTP/AVP 96 128\n", "sdp: line 5: payload type above 127"},
      {"payload not a number", head + "m=video 9 RTP/AVP H264\n", "sdp: line 5: bad media"},
      {"duplicate payload", head + "m=video 9 RTP/AVP 96 96\n", "sdp: line 5: duplicate payload type"},
      {"rtpmap payload 128", head + "m=video 9 RTP/AVP 96\na=rtpmap:128 H264/90000\n",
       "sdp: line 6: payload type above 127"},
      {"rtpmap without rate", head + "m=video 9 RTP/AVP 96\na=rtpmap:96 H264\n", "sdp: line 6: bad rtpmap"},
      {"rtpmap without name", head + "m=video 9 RTP/AVP 96\na=rtpmap:96 /90000\n", "sdp: line 6: bad rtpmap"},
      {"rtpmap bad rate", head + "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/9x\n", "sdp: line 6: bad rtpmap"},
      {"rtpmap channels above 16 bits", head + "m=audio 9 RTP/AVP 96\na=rtpmap:96 opus/48000/65536\n",
       "sdp: line 6: bad rtpmap"},
      {"fmtp bad payload", head + "m=video 9 RTP/AVP 96\na=fmtp:x y\n", "sdp: line 6: bad fmtp"},
      {"rtcp-fb bad payload", head + "m=video 9 RTP/AVP 96\na=rtcp-fb:-1 nack\n", "sdp: line 6: bad rtcp-fb"},
      {"origin inside media", head + "m=video 9 RTP/AVP 96\no=- 1 1 IN IP4 a\n",
       "sdp: line 6: o= out of place"},
  };
  // Every case must be refused, and the full error text must match.
  for (const auto& c : cases) {
    auto s = Parse(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
}

// Uses small limits so each bound can be hit just below and just above.
TEST(SDPReader, Bounds) {
  const std::string head = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=x\n";
  Limits l{.MaxSize = 200, .MaxLine = 40, .MaxMedia = 2, .MaxAttributes = 3};
  // Information lines of n >= 10 bytes in all, none longer than 19.
  auto pad = [](size_t n) {
    std::string out;
    for (size_t i = 0; i + 1 < n / 10; i++) out += "i=xxxxxxx\n";
    return out + "i=" + std::string(n % 10 + 7, 'x') + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"size at limit", head + pad(200 - head.size()), nullptr},
      {"size above limit", head + pad(201 - head.size()), "sdp: description too long"},
      {"line at limit", head + "a=" + std::string(38, 'x') + "\n", nullptr},
      {"line above limit", head + "a=" + std::string(39, 'x') + "\n", "sdp: line 4: line too long"},
      {"attributes at limit", head + "a=1\nb=AS:1\na=3\nm=video 9 RTP/AVP 96\na=1\na=2\na=3\n", nullptr},
      {"session attributes above limit", head + "a=1\nb=AS:1\na=3\na=4\n",
       "sdp: line 7: too many attributes"},
      {"media attributes above limit", head + "m=video 9 RTP/AVP 96\na=1\na=2\na=3\na=rtpmap:96 H264/90000\n",
       "sdp: line 8: too many attributes"},
      {"timings above limit", head + "t=0 0\nt=0 0\nt=0 0\nt=0 0\n", "sdp: line 7: too many lines"},
      {"media at limit", head + "m=audio 9 RTP/AVP 0\nm=video 9 RTP/AVP 96\n", nullptr},
      {"media above limit", head + "m=audio 9 RTP/AVP 0\nm=video 9 RTP/AVP 96\nm=video 9 RTP/AVP 96\n",
       "sdp: line 6: too many media sections"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.text, l);
    // A null want means the text must be accepted under the limits.
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.want) << c.name;
    }
  }
}

TEST(SDPReader, ModeAndFlags) {
  // The session-level a=sendrecv and the media-level a=sendonly, a=recvonly: and a=inactive:x show
  // each rule from the comment below in a single parse.
  auto s = Parse(
      "v=0\no=- 1 1 IN IP4 a\ns=x\na=sendrecv\n"
      "m=video 9 RTP/AVP 96\na=sendonly\na=rtcp-mux\na=inactive:x\na=recvonly:\n");
  ASSERT_TRUE(s);
  // A session-level mode is just an attribute; a mode with a value is one too; a mode with an
  // empty value is the media's mode, the last one winning.
  EXPECT_EQ(s->Attributes, (std::vector<Attr>{{"sendrecv", ""}}));
  EXPECT_EQ(s->Media[0].Mode, "recvonly");
  EXPECT_EQ(s->Media[0].Attributes, (std::vector<Attr>{{"rtcp-mux", ""}, {"inactive", "x"}}));
}

}  // namespace
}  // namespace rtclib::media
