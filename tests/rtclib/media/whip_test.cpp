/*
 * Tests building an offer and reading an answer for a sending peer. CreateStandardOffer turns a
 * StandardOffer (ICE credentials, fingerprint, H264 profile, SSRCs, candidates) into a Session;
 * Write renders it, and hasLine looks for individual lines in the result. ParseStandardAnswer
 * takes a Session that Parse has already read and extracts what the sender needs, or returns a
 * specific error. Two fixed answers with different feature sets drive the answer checks, and
 * replaced derives the refused variants from one of them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rtclib/media/sdp.h"
#include "rtclib/media/whip.h"

namespace rtclib::media {
namespace {

// Appending "\r\n" makes the match end at a line break, so "a=rtcp-fb:96 nack" is not found inside
// "a=rtcp-fb:96 nack pli\r\n".
bool hasLine(const std::string& sdp, const std::string& line) {
  return sdp.find(line + "\r\n") != std::string::npos;
}

TEST(StandardOffer, CarriesWhatAStandardReceiverNeeds) {
  StandardOffer o;
  o.Ufrag = "uf";
  o.Password = "pw0123456789012345678901";
  o.Fingerprint = "sha-256 AB:CD";
  o.ProfileLevelID = "4d0032";
  o.SSRC = 1111;
  o.RTXSSRC = 2222;
  // The candidate comes from attribute text with a lower-case "udp" and is expected in the output
  // as "UDP".
  auto host = ParseCandidateAttr("1 1 udp 2130706431 127.0.0.1 40000 typ host");
  ASSERT_TRUE(host);
  o.Candidates.push_back(*host);
  auto text = Write(CreateStandardOffer(o));
  // Each line only has to appear somewhere; the order of lines is not checked.
  for (const char* line : {
           "a=group:BUNDLE 0",
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
           "a=mid:0",
           "a=sendonly",
           "a=rtcp-mux",
           "a=ice-ufrag:uf",
           "a=ice-pwd:pw0123456789012345678901",
           "a=fingerprint:sha-256 AB:CD",
           "a=setup:actpass",
           "a=rtpmap:96 H264/90000",
           "a=rtcp-fb:96 nack",
           "a=rtcp-fb:96 nack pli",
           "a=rtcp-fb:96 ccm fir",
           "a=rtcp-fb:96 goog-remb",
           "a=rtcp-fb:96 transport-cc",
           "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d0032",
           "a=rtpmap:97 rtx/90000",
           "a=fmtp:97 apt=96",
           "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
           "a=ssrc-group:FID 1111 2222",
           "a=ssrc:1111 cname:stream",
           "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host",
           "a=end-of-candidates",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // The offer lists its candidates and ends with end-of-candidates, so it must not announce
  // trickle.
  EXPECT_FALSE(hasLine(text, "a=ice-options:trickle"));
  EXPECT_TRUE(Parse(text)) << "our own reader takes it back";

  // Setting RTXPayload to 0 must drop the rtx format, its apt fmtp and the ssrc-group that uses
  // the second SSRC.
  o.RTXPayload = 0;
  text = Write(CreateStandardOffer(o));
  EXPECT_TRUE(hasLine(text, "m=video 9 UDP/TLS/RTP/SAVPF 96"));
  // Searching the whole text for "rtx" and "2222" proves that no line, not just the listed ones,
  // still refers to retransmission.
  EXPECT_EQ(text.find("rtx"), std::string::npos);
  EXPECT_EQ(text.find("2222"), std::string::npos);
}

// Answers as Janus and aiortc write them, cut to what matters.
const std::string kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n";
// Carries ice-lite, an rtx payload, a transport-cc extmap with a "/recvonly" suffix on its id, and
// three candidates: udp, tcp with a tcptype, and one with a host name.
const std::string kJanus = kSession +
                           "a=ice-lite\r\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
                           "c=IN IP4 127.0.0.1\r\n"
                           "a=recvonly\r\na=mid:0\r\na=rtcp-mux\r\n"
                           "a=ice-ufrag:jan\r\na=ice-pwd:janpassword\r\na=ice-options:trickle\r\n"
                           "a=fingerprint:sha-256 D2:B9\r\na=setup:active\r\n"
                           "a=rtpmap:96 H264/90000\r\n"
                           "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
                           "a=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
                           "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\n"
                           "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
                           "a=extmap:3/recvonly "
                           "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                           "a=candidate:1 1 udp 2015363327 10.0.0.2 4000 typ host\r\n"
                           "a=candidate:2 1 tcp 1015363583 10.0.0.2 4001 typ host tcptype passive\r\n"
                           "a=candidate:3 1 udp 1 host.local 4000 typ host\r\n"
                           "a=end-of-candidates\r\n";
// Carries a single H264 payload with no rtx, no extmap and no FIR feedback, and places ICE and
// fingerprint lines after the candidate.
const std::string kAiortc =
    kSession +
    "m=video 4002 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\na=mid:0\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 goog-remb\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtcp-mux\r\n"
    "a=candidate:aa 1 udp 2130706431 127.0.0.1 4002 typ host\r\n"
    "a=ice-ufrag:aio\r\na=ice-pwd:aiopassword\r\n"
    "a=fingerprint:sha-256 0A:0B\r\na=setup:active\r\n";

// Replaces only the first occurrence. If the pattern is absent the text comes back unchanged, so a
// mistyped pattern would leave a case's input unmodified.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(StandardAnswer, ReadsWhatTheSenderNeeds) {
  // A text that fails to parse records a failure and falls back to an empty Session, so the answer
  // reader still runs and the case still gets a result.
  auto parse = [](const std::string& text) {
    auto s = Parse(text);
    EXPECT_TRUE(s) << text;
    return ParseStandardAnswer(s ? *s : Session{});
  };
  auto janus = parse(kJanus);
  ASSERT_TRUE(janus) << janus.error().Text();
  EXPECT_EQ(janus->Ufrag, "jan");
  EXPECT_EQ(janus->Password, "janpassword");
  EXPECT_EQ(janus->Fingerprint, "sha-256 D2:B9");
  EXPECT_EQ(janus->Setup, "active");
  EXPECT_TRUE(janus->ICELite);
  EXPECT_EQ(janus->Payload, 96);
  EXPECT_EQ(janus->RTXPayload, 97);
  EXPECT_EQ(janus->TransportCCID, 3) << "the direction after the id is cut off";
  EXPECT_TRUE(janus->TransportCC && janus->NACK && janus->PLI && janus->FIR && janus->REMB);
  ASSERT_EQ(janus->Candidates.size(), 3u) << "names are kept here; the agent leaves them out";
  EXPECT_EQ(janus->Candidates[1].TCPType, "passive");

  auto aio = parse(kAiortc);
  ASSERT_TRUE(aio) << aio.error().Text();
  EXPECT_EQ(aio->Payload, 102);
  // With no rtx format and no extmap line, both of these come back empty.
  EXPECT_FALSE(aio->RTXPayload);
  EXPECT_FALSE(aio->TransportCCID);
  EXPECT_FALSE(aio->TransportCC || aio->FIR);
  EXPECT_FALSE(aio->ICELite);
  ASSERT_EQ(aio->Candidates.size(), 1u);

  // A sha-1 fingerprint yields the same error as no fingerprint, so only sha-256 counts. H264
  // offered only in packetization-mode 0 counts as no usable video, and so does a video section
  // with port 0.
  struct Case {
    const char* name;
    std::string text;
    core::Error want;
  } refused[] = {
      {"no fingerprint", replaced(kAiortc, "a=fingerprint:sha-256 0A:0B\r\n", ""), ErrAnswerNoFingerprint},
      {"a sha-1 fingerprint", replaced(kAiortc, "sha-256 0A:0B", "sha-1 0A:0B"), ErrAnswerNoFingerprint},
      {"no ICE password", replaced(kAiortc, "a=ice-pwd:aiopassword\r\n", ""), ErrAnswerNoICECreds},
      {"setup holdconn", replaced(kAiortc, "setup:active", "setup:holdconn"), ErrAnswerSetup},
      {"H264 in mode 0 only", replaced(kAiortc, "packetization-mode=1", "packetization-mode=0"),
       ErrAnswerNoVideo},
      {"the video section refused", replaced(kAiortc, "m=video 4002", "m=video 0"), ErrAnswerNoVideo},
  };
  for (const auto& c : refused) {
    auto a = parse(c.text);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error(), c.want) << c.name;
  }
  // setup:passive is passed through and accepted; among these cases only holdconn is refused at
  // this stage.
  auto passive = parse(replaced(kAiortc, "setup:active", "setup:passive"));
  ASSERT_TRUE(passive) << "the peer decides what it can do with it";
  EXPECT_EQ(passive->Setup, "passive");
}

}  // namespace
}  // namespace rtclib::media
