/*
 * Drives offer creation and Negotiate for a publishing peer whose Local holds a fixed ID, ICE
 * password, preset SRTP key, fingerprint and one stream with an H264 and an opus track. Offers are
 * compared with golden SDP text. Answers to remote offers are checked table-wise for modes, format
 * order, senders, receivers, BUNDLE group and ports, then for the records Negotiate returns, where
 * credentials are read from and how a crypto line is chosen. Every test builds its own Peer, so no
 * state carries between cases.
 */
#include "rtclib/media/negotiate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/log.h"
#include "rtclib/media/attr.h"

namespace rtclib::media {
namespace {

// kID serves as the ICE ufrag, the session name and the log tag, as the golden text and log lines
// show.
constexpr std::string_view kID = "Ab3dEf6hIj9lMn0p";
constexpr std::string_view kPassword = "pwd4567890123456789012";
constexpr std::string_view kLabel = "LabelLabelLabel1";
constexpr uint32_t kSSRC = 3735928559;
const std::string kKey64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// Bytes 0 to 29, the key that encodes to kKey64.
std::vector<uint8_t> testKey() {
  std::vector<uint8_t> k(30);
  std::iota(k.begin(), k.end(), uint8_t(0));
  return k;
}

// Each source has CName and MSID "stream"; the label becomes the track id in the ssrc msid line.
std::shared_ptr<rtp::Source> source(uint32_t ssrc, std::string label) {
  auto s = std::make_shared<rtp::Source>();
  s->SSRC = ssrc;
  s->CName = "stream";
  s->MSID = "stream";
  s->Label = std::move(label);
  return s;
}

// A peer of the publishing client: one stream "stream" with an H264 and an opus track.
struct Peer {
  // key must come before local, whose initializer copies it. local holds pointers to stream and
  // log, so a copied Peer would still point at the original's members.
  std::vector<uint8_t> key = testKey();
  // The stream offers all of SupportedFormats. Tracks are keyed by exact format name, which is how
  // a selected format finds its track.
  StreamTracks stream{
      {SupportedFormats().begin(), SupportedFormats().end()},
      {{"H264", source(kSSRC, std::string(kLabel))}, {"opus", source(kSSRC + 1, "LabelOpusLabel01")}}};
  opt::Logger log = opt::Logger::Peer(kID);
  Local local{.ID = std::string(kID),
              .Password = std::string(kPassword),
              .PresetCipher = true,
              .Master = key,
              .Fingerprint = "sha-256 AB:CD",
              .Stream = &stream,
              .Log = &log};
};

// With no candidates there are no candidate lines. PresetCipher adds a crypto line with tag 0, the
// _80 suite and our key, and no fingerprint; the mode argument becomes the a=sendonly line and
// setup is actpass.
TEST(Offer, GoldenText) {
  Peer p;
  auto s = NewSession(p.local.ID);
  s.Media.push_back(CreateMediaOffer(p.local, "sendonly", "video", H264()));
  EXPECT_EQ(Write(s),
            "v=0\r\n"
            "o=zarn 0 0 IN IP4 127.0.0.1\r\n"
            "s=Ab3dEf6hIj9lMn0p\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\n"
            "a=msid-semantic: WMS *\r\n"
            "a=ice-options:trickle\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 120\r\n"
            "a=rtpmap:120 H264/90000\r\n"
            "a=rtcp-fb:120 nack\r\n"
            "a=rtcp-fb:120 nack pli\r\n"
            "a=rtcp-fb:120 ccm fir\r\n"
            "a=rtcp-fb:120 goog-remb\r\n"
            "a=fmtp:120 level-asymmetry-allowed=1;packetization-mode=1\r\n"
            "a=sendonly\r\n"
            "a=rtcp-mux\r\n"
            "a=mid:video\r\n"
            "a=ice-ufrag:Ab3dEf6hIj9lMn0p\r\n"
            "a=ice-pwd:pwd4567890123456789012\r\n"
            "a=setup:actpass\r\n"
            "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\r\n"
            "a=ssrc:3735928559 cname:stream\r\n"
            "a=ssrc:3735928559 msid:stream LabelLabelLabel1\r\n");
}

TEST(Offer, WithoutCipherOrTrack) {
  Peer p;
  // With PresetCipher off, the attribute at index 5 is the fingerprint, and our candidate lines
  // come last.
  p.local.PresetCipher = false;
  p.local.Candidates = {"1 1 tcp 1 127.0.0.1 4443 typ host"};
  auto m = CreateMediaOffer(p.local, "sendonly", "video", H264());
  EXPECT_EQ(m.Mode, "sendonly");
  EXPECT_EQ(m.Attributes[5], (Attr{"fingerprint", "sha-256 AB:CD"}));
  EXPECT_EQ(m.Attributes.back(), (Attr{"candidate", "1 1 tcp 1 127.0.0.1 4443 typ host"}));

  // No track of that name (names compared exactly): inactive, no sources, no candidates.
  Format lower = H264();
  lower.Name = "h264";
  m = CreateMediaOffer(p.local, "sendonly", "video", lower);
  EXPECT_EQ(m.Mode, "inactive");
  EXPECT_EQ(m.Attributes.size(), 6u);
  // A null Stream makes the section inactive as well.
  p.local.Stream = nullptr;
  EXPECT_EQ(CreateMediaOffer(p.local, "sendonly", "video", H264()).Mode, "inactive");
}

// recvonly and sendonly swap; sendrecv, inactive and an empty mode pass through unchanged.
TEST(Negotiate, MirrorMode) {
  const std::pair<std::string, std::string> cases[] = {{"recvonly", "sendonly"},
                                                       {"sendonly", "recvonly"},
                                                       {"sendrecv", "sendrecv"},
                                                       {"inactive", "inactive"},
                                                       {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MirrorMode(in), want) << in;
}

// Answers of the shapes media servers send to our offer.
const std::string kHead = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// The group default is the BUNDLE line for a single section with mid "video".
struct Want {
  std::string mode;                 // of the first answer section
  std::vector<int> senderPayloads;  // one per sender
  size_t receivers = 0;
  std::vector<int> answerPayloads;  // formats of the first answer section
  std::string group = "BUNDLE video";
};

struct Case {
  const char* name;
  std::string remote;
  Want want;
};

const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
const std::string kMid = "a=mid:video\r\n";

// Answer modes mirror the remote's. A sender exists only where we send (remote recvonly or
// sendrecv), and there is one receiver per remote ssrc only where we receive. So sendrecv with two
// ssrcs gives two receivers, sendonly with one gives one, and inactive gives none.
const Case kCases[] = {
    {"recvonly video", kHead + kVideo + "a=recvonly\r\n" + kMid, {"sendonly", {96}, 0, {96}}},
    {"sendrecv with two remote sources",
     kHead + kVideo + "a=sendrecv\r\n" + kMid +
         "a=ssrc:11 cname:a\r\na=ssrc:22 cname:b\r\na=ssrc:22 msid:m t\r\n",
     {"sendrecv", {96}, 2, {96}}},
    {"sendonly: we only receive",
     kHead + kVideo + "a=sendonly\r\n" + kMid + "a=ssrc:11 cname:a\r\n",
     {"recvonly", {}, 1, {96}}},
    {"inactive",
     kHead + kVideo + "a=inactive\r\n" + kMid + "a=ssrc:11 cname:a\r\n",
     {"inactive", {}, 0, {96}}},
    {"no mode: copied", kHead + kVideo + kMid, {"", {}, 0, {96}}},
    {"several profiles and packetization modes: Main first, equal weights in remote order",
     kHead +
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1;profile-level-id=4d001f\r\n"
         "a=rtpmap:99 VP8/90000\r\n"
         "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=4d001f\r\n"
         "a=recvonly\r\n" +
         kMid,
     {"sendonly", {98}, 0, {98, 100, 97, 96}}},
    {"lower-case h264: selected, but no track of that name",
     kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 h264/90000\r\na=recvonly\r\n" + kMid,
     {"inactive", {}, 0, {96}}},
    {"no usable format",
     kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=recvonly\r\n" + kMid,
     {"inactive", {}, 0, {96}}},
    {"no mid: group without mids", kHead + kVideo + "a=recvonly\r\n", {"sendonly", {96}, 0, {96}, "BUNDLE "}},
    {"audio and video",
     kHead + kVideo + "a=recvonly\r\n" + kMid +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\na=mid:audio\r\n",
     {"sendonly", {96, 111}, 0, {96}, "BUNDLE video audio"}},
    {"other media types stay inactive",
     kHead + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n" + kVideo +
         "a=recvonly\r\n" + kMid,
     {"inactive", {96}, 0, {}, "BUNDLE data video"}},
    // A rejected section gives no sender and leaves the bundle; one waiting to join it counts.
    {"rejected video (port 0)",
     kHead + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n" + kMid,
     {"inactive", {}, 0, {96}, "BUNDLE "}},
    {"bundle-only video (port 0)",
     kHead + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\na=bundle-only\r\n" +
         kMid,
     {"sendonly", {96}, 0, {96}}},
};

// In the profile case, 98 and 100 weigh 22, 97 weighs 12, and 96 with packetization-mode=0 weighs
// 1 + 10 = 11; VP8 is left out and the one sender takes 98. Lower-case h264 is selected but finds
// no track, so that section is inactive. A section without mid adds an empty name, leaving "BUNDLE
// ".
TEST(Negotiate, AnswerShapes) {
  for (const auto& c : kCases) {
    Peer p;
    auto remote = Parse(c.remote);
    ASSERT_TRUE(remote) << c.name << ": " << remote.error().Text();
    auto n = Negotiate(*remote, p.local);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    const auto& a = n->Answer;
    // In every case the answer has one section per remote section, rejected and non-media ones
    // included.
    ASSERT_EQ(a.Media.size(), remote->Media.size()) << c.name;
    EXPECT_EQ(a.Media[0].Mode, c.want.mode) << c.name;
    std::vector<int> payloads;
    for (const auto& f : a.Media[0].Format) payloads.push_back(f.Payload);
    EXPECT_EQ(payloads, c.want.answerPayloads) << c.name;
    std::vector<int> senders;
    // Senders are keyed by our source's SSRC, and each must be enabled.
    for (const auto& [ssrc, s] : n->Senders) {
      senders.push_back(s.Format.Payload);
      EXPECT_EQ(ssrc, s.Local->SSRC) << c.name;
      EXPECT_TRUE(s.Enabled) << c.name;
    }
    EXPECT_EQ(senders, c.want.senderPayloads) << c.name;
    EXPECT_EQ(n->Receivers.size(), c.want.receivers) << c.name;
    // The BUNDLE group is the last session attribute, and rejected sections' mids are left out of
    // it.
    EXPECT_EQ(a.Attributes.back(), (Attr{"group", c.want.group})) << c.name;
    for (const auto& m : a.Media) {
      // The pointer difference gives m's index, pairing it with the remote section at the same
      // position.
      const auto& rm = remote->Media[size_t(&m - a.Media.data())];
      // A port-0 section counts as rejected unless it carries bundle-only. Rejected sections
      // answer with port 0, all others with 9.
      bool rejected = rm.Port == 0 && std::ranges::none_of(rm.Attributes, [](const Attr& x) {
                        return x.Name == "bundle-only";
                      });
      EXPECT_EQ(m.Port, rejected ? 0 : 9) << c.name;
      EXPECT_EQ(m.Proto, rm.Proto) << c.name;
    }
    // The answer reads back as written.
    auto back = Parse(Write(a));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Media, a.Media) << c.name;
    EXPECT_EQ(Write(*back), Write(a)) << c.name;
  }
}

// Sender and receiver formats differ here. The sender keeps the remote fmtp and NACK, with
// transport-cc dropped, while the receiver keeps the remote payload type but takes our parameters.
TEST(Negotiate, SenderAndReceiverRecords) {
  Peer p;
  auto remote = Parse(kHead + kVideo +
                      "a=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 NACK\r\n"
                      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\na=sendrecv\r\n" +
                      kMid + "a=ssrc:11 cname:a\r\na=ssrc:11 msid:ms tr\r\na=ssrc:22 cname:b\r\n");
  ASSERT_TRUE(remote);
  core::LogCapture logs;
  auto n = Negotiate(*remote, p.local);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->Senders.size(), 1u);
  // The sender is keyed by our track's SSRC, and its Track is the exact format name "H264".
  const auto& s = n->Senders.at(kSSRC);
  EXPECT_EQ(s.Track, "H264");
  EXPECT_EQ(s.Format,
            (Format{96, "H264", 90000, 0, {"NACK"}, {"packetization-mode=1;profile-level-id=42e01f"}}));
  // A copy of the track's source, not the track's own.
  EXPECT_NE(s.Local.get(), p.stream.Tracks.at("H264").get());
  EXPECT_EQ(s.Local->Label, kLabel);
  EXPECT_EQ(s.Local->CName, "stream");

  ASSERT_EQ(n->Receivers.size(), 2u);
  // Receivers are keyed by remote SSRC, and "msid:ms tr" splits into MSID "ms" and Label "tr".
  const auto& r = n->Receivers.at(11);
  EXPECT_EQ(r.Remote->SSRC, 11u);
  EXPECT_EQ(r.Remote->CName, "a");
  EXPECT_EQ(r.Remote->MSID, "ms");
  EXPECT_EQ(r.Remote->Label, "tr");
  // The receiver shares the sender's source pointer.
  EXPECT_EQ(r.Local, s.Local);
  // The receiver keeps the selected format: remote payload type, our parameters.
  EXPECT_EQ(r.Format, (Format{96, "H264", 90000, 0, {"NACK"}, H264().Params}));
  EXPECT_EQ(r.Bitrate, 500000);
  EXPECT_EQ(n->Receivers.at(22).Remote->CName, "b");
  EXPECT_EQ(n->LocalSources.size(), 1u);
  EXPECT_EQ(n->RemoteSources.size(), 2u);

  // The remote offered no crypto, so the answer carries our fingerprint and setup passive in its
  // place. It has no candidate lines because Local has none.
  const auto& am = n->Answer.Media[0];
  EXPECT_EQ(am.Attributes, (std::vector<Attr>{{"rtcp-mux", ""},
                                              {"mid", "video"},
                                              {"ice-ufrag", std::string(kID)},
                                              {"ice-pwd", std::string(kPassword)},
                                              {"fingerprint", "sha-256 AB:CD"},
                                              {"setup", "passive"},
                                              {"ssrc", "3735928559 cname:stream"},
                                              {"ssrc", "3735928559 msid:stream LabelLabelLabel1"}}));
  // The log line is tagged with the peer ID and names the mode and the chosen fmtp.
  EXPECT_TRUE(logs.Contains(
      "peer[Ab3dEf6hIj9lMn0p] sendrecv params: [packetization-mode=1;profile-level-id=42e01f]"));
  // The answer's origin user and session name match the offer's golden text.
  EXPECT_EQ(n->Answer.Origin.Username, "zarn");
  EXPECT_EQ(n->Answer.Name, kID);
}

TEST(Negotiate, NoTrackForLowerCaseName) {
  Peer p;
  auto remote =
      Parse(kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 h264/90000\r\na=recvonly\r\n" + kMid);
  ASSERT_TRUE(remote);
  core::LogCapture logs;
  auto n = Negotiate(*remote, p.local);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Senders.empty());
  // The format is selected by name ignoring case, but no track is named "h264", so no sender
  // exists and the section is logged as having no formats.
  EXPECT_TRUE(logs.Contains("peer[Ab3dEf6hIj9lMn0p] no formats available for video"));
}

// The session-level ufrag wins over the media one. pwd and fingerprint exist only at media level
// and are read there, and Username joins the remote and local ufrags with a colon.
TEST(Negotiate, CredentialsAndCandidatesAtEitherLevel) {
  Peer p;
  auto remote =
      Parse(kHead + "a=ice-ufrag:sessU\r\na=candidate:1 1 tcp 1 127.0.0.1 4443 typ host\r\n" + kVideo +
            "a=ice-ufrag:mediaU\r\na=ice-pwd:mediaP\r\na=fingerprint:sha-256 11:22\r\na=recvonly\r\n");
  ASSERT_TRUE(remote);
  auto n = Negotiate(*remote, p.local);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->RemoteUfrag, "sessU");
  EXPECT_EQ(n->RemotePassword, "mediaP");
  EXPECT_EQ(n->LocalUfrag, kID);
  EXPECT_EQ(n->LocalPassword, kPassword);
  EXPECT_EQ(n->Username, "sessU:Ab3dEf6hIj9lMn0p");
  EXPECT_EQ(n->RemoteFingerprint, "sha-256 11:22");
  EXPECT_FALSE(n->Cipher);
  // The remote's candidate is found at session level.
  EXPECT_EQ(GetAttr(*remote, "candidate"), "1 1 tcp 1 127.0.0.1 4443 typ host");

  // Our own candidates go into every answer section.
  p.local.Candidates = {"1 1 tcp 2130706431 127.0.0.1 4443 typ host"};
  n = Negotiate(*remote, p.local);
  ASSERT_TRUE(n);
  EXPECT_EQ(GetAttr(n->Answer, "candidate"), "1 1 tcp 2130706431 127.0.0.1 4443 typ host");
}

// Crypto lines are read only from media sections, in section order. The first line that both
// parses and is accepted by the cipher is used; if none is, the last failure's error is returned.
// With no media-level crypto at all, negotiation succeeds without a cipher.
TEST(Negotiate, Crypto) {
  const std::string good = "a=crypto:5 AES_CM_128_HMAC_SHA1_32 inline:" + kKey64 + "\r\n";
  const std::string lifetime = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey64 + "|2^31\r\n";
  const std::string mki = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + kKey64 + "|2^20|1:4\r\n";
  const std::string shortKey = "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:AAAA\r\n";
  const std::string badTag = "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + kKey64 + "\r\n";
  const std::string gcm = "a=crypto:4 AEAD_AES_128_GCM inline:" + kKey64 + "\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=recvonly\r\n";
  struct CryptoCase {
    const char* name;
    std::string remote;
    int answerTag;      // -1: no crypto line in the answer
    const char* error;  // nullptr: negotiates
  };
  // shortKey parses as an attribute; only the cipher rejects its key length.
  const CryptoCase cases[] = {
      {"one good line", kHead + kVideo + "a=recvonly\r\n" + good, 5, nullptr},
      {"bad lines before a good one", kHead + kVideo + "a=recvonly\r\n" + lifetime + mki + good, 5, nullptr},
      {"good line in a later section", kHead + kVideo + "a=recvonly\r\n" + lifetime + audio + good, 5,
       nullptr},
      {"lifetime only", kHead + kVideo + "a=recvonly\r\n" + lifetime, -1, "bad crypto attribute"},
      {"last failure wins: tag", kHead + kVideo + "a=recvonly\r\n" + lifetime + badTag, -1, "bad crypto tag"},
      {"last failure wins: profile", kHead + kVideo + "a=recvonly\r\n" + badTag + gcm, -1,
       "unsupported crypto profile"},
      {"cipher refuses the key", kHead + kVideo + "a=recvonly\r\n" + shortKey, -1, "bad master key length"},
      {"session-level crypto is not looked at", kHead + good + kVideo + "a=recvonly\r\n", -1, nullptr},
  };
  for (const auto& c : cases) {
    Peer p;
    auto remote = Parse(c.remote);
    ASSERT_TRUE(remote) << c.name;
    auto n = Negotiate(*remote, p.local);
    if (c.error != nullptr) {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    // Without a cipher the answer has no crypto line and falls back to setup passive.
    if (c.answerTag < 0) {
      EXPECT_FALSE(n->Cipher) << c.name;
      EXPECT_EQ(GetAttr(n->Answer, "crypto"), "") << c.name;
      EXPECT_EQ(GetAttr(n->Answer, "setup"), "passive") << c.name;
      continue;
    }
    ASSERT_TRUE(n->Cipher) << c.name;
    // The remote's profile keys what we receive; we answer with the same tag, our profile and key.
    EXPECT_EQ(n->Cipher->Profile().ID, rtp::ProfileAES128CMHMACSHA1_32) << c.name;
    // Every answer section must carry the crypto line and neither fingerprint nor setup.
    for (const auto& m : n->Answer.Media) {
      // Filled in two steps: GCC 12 at -O2 takes the designated initialiser's untouched string
      // members for uninitialised (a false -Wmaybe-uninitialized).
      Session one;
      one.Media.push_back(m);
      EXPECT_EQ(GetAttr(one, "crypto"),
                std::to_string(c.answerTag) + " AES_CM_128_HMAC_SHA1_80 inline:" + kKey64)
          << c.name;
      EXPECT_EQ(GetAttr(one, "fingerprint"), "") << c.name;
      EXPECT_EQ(GetAttr(one, "setup"), "") << c.name;
    }
  }
}

// A null Stream leaves every section inactive, even against a sendrecv remote with a source, and
// the remote's ssrc is not recorded.
TEST(Negotiate, WithoutStreamEverythingStaysInactive) {
  Peer p;
  p.local.Stream = nullptr;
  auto remote = Parse(kHead + kVideo + "a=sendrecv\r\n" + kMid + "a=ssrc:11 cname:a\r\n");
  ASSERT_TRUE(remote);
  auto n = Negotiate(*remote, p.local);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Answer.Media[0].Mode, "inactive");
  EXPECT_TRUE(n->Senders.empty());
  EXPECT_TRUE(n->Receivers.empty());
  EXPECT_TRUE(n->RemoteSources.empty());
}

}  // namespace
}  // namespace rtclib::media
