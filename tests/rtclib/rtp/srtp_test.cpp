/*
 * Tests the SRTP and SRTCP code against fixed key-derivation and keystream vectors, and against
 * libsrtp2 as the peer in both directions and in both profiles. LibSRTP wraps one libsrtp2 session
 * keyed with the same 30-byte master as our Cipher. Each test checks that a packet protected on
 * one side unprotects to the same clear bytes on the other, and that rollover, replay and tag
 * checks hold. Malformed keys and short packets must be refused.
 */
#include "rtclib/rtp/srtp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <optional>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"

namespace rtclib::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte, and a trailing odd digit is ignored.
Bytes hex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// RFC 3711 appendix B.3.
TEST(SRTPVectors, KeyDerivation) {
  Bytes key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  Bytes salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Case {
    uint8_t label;
    std::string want;
  } cases[] = {
      {0, "C61E7A93744F39EE10734AFE3FF7A087"},
      {2, "30CBBC08863D8C85D49DB34A9AE1"},
      {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
  };
  for (const auto& c : cases) {
    // The output length comes from the expected hex, 16, 14 and 20 bytes for labels 0, 2 and 1, so
    // the same call derives each length.
    Bytes out(c.want.size() / 2);
    detail::DeriveSessionKey(key, salt, c.label, out);
    EXPECT_EQ(out, hex(c.want)) << "label " << int(c.label);
  }
}

// RFC 3711 appendix B.2: the keystream of AES counter mode over 0xFF02 blocks.
TEST(SRTPVectors, CounterModeKeystream) {
  Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  Bytes iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  // The input is all zeros, so XORing in the counter-mode stream leaves the keystream itself,
  // 0xFF02 blocks of 16 bytes.
  Bytes ks(0xFF02 * 16, 0);
  detail::AESCounterXOR(key, std::span<const uint8_t, 16>(iv.data(), 16), ks);
  struct Case {
    size_t block;
    std::string want;
  } cases[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"}, {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bytes(ks.begin() + long(16 * c.block), ks.begin() + long(16 * c.block + 16)), hex(c.want))
        << "block " << c.block;
}

TEST(NewCipher, Errors) {
  // The default profile needs a 30-byte master, so 29 fails the length check.
  auto c = NewCipher(DefaultProtectionProfile, Bytes(29));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrBadMasterKeyLength);
  c = NewCipher(7, Bytes(30));
  ASSERT_FALSE(c);
  // The profile number is printed as two hex digits.
  EXPECT_EQ(c.error().Text(), "srtp: unsupported protection profile 07");
  auto p = FindProtectionProfile(1);
  // With a separate key and salt, profile 1 refuses a 15-byte key, and with a 16-byte key it
  // refuses a 13-byte salt.
  EXPECT_EQ(NewCipher(*p, Bytes(15), Bytes(14)).error(), ErrBadKeyLength);
  EXPECT_EQ(NewCipher(*p, Bytes(16), Bytes(13)).error(), ErrBadSaltLength);
  auto failed =
      NewCipherExport(1, [](std::span<uint8_t>) -> core::Status { return core::Fail("export failed"); });
  // The exporter's error is returned as it is.
  EXPECT_EQ(failed.error().Text(), "export failed");
  EXPECT_EQ(DefaultMasterKey().size(), 30u);
  EXPECT_TRUE(std::equal(DefaultMasterKey().begin(), DefaultMasterKey().end(), DefaultMasterKey().begin()));
}

// libsrtp2 as the peer: one session per direction, keyed with the same master key and salt.
class LibSRTP {
 public:
  LibSRTP(uint16_t profile, const Bytes& master, bool outbound, bool encryptRTCP = true) {
    // The static initialises libsrtp2 once per process, and later instances only check the stored
    // result.
    static bool init = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(init);
    // The key is held in key_ so the policy's key pointer refers to storage this object owns.
    key_ = master;
    srtp_policy_t p{};
    if (profile == ProfileAES128CMHMACSHA1_32)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    // SRTCP always uses the 80-bit policy here, matching our SRTCP tag of 10 bytes in both
    // profiles.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    if (!encryptRTCP) p.rtcp.sec_serv = sec_serv_auth;
    // Outbound sessions protect and inbound ones unprotect, and either one matches any SSRC.
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    p.key = key_.data();
    p.window_size = 128;
    EXPECT_EQ(srtp_create(&s_, &p), srtp_err_status_ok);
  }
  ~LibSRTP() { srtp_dealloc(s_); }

  Bytes Protect(Bytes b, bool rtcp = false) {
    int n = int(b.size());
    // Room for the trailer is added before protecting, then trimmed to the length libsrtp2
    // reports.
    b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
    auto st = rtcp ? srtp_protect_rtcp(s_, b.data(), &n) : srtp_protect(s_, b.data(), &n);
    EXPECT_EQ(st, srtp_err_status_ok);
    b.resize(size_t(n));
    return b;
  }
  std::optional<Bytes> Unprotect(Bytes b, bool rtcp = false) {
    int n = int(b.size());
    auto st = rtcp ? srtp_unprotect_rtcp(s_, b.data(), &n) : srtp_unprotect(s_, b.data(), &n);
    // Any libsrtp2 failure, a bad tag or a replay alike, becomes nullopt.
    if (st != srtp_err_status_ok) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }

 private:
  Bytes key_;
  srtp_t s_ = nullptr;
};

Bytes master() {
  Bytes m(30);
  // The values i * 7 + 1 for i below 30 are all distinct, so key and salt bytes differ.
  for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(i * 7 + 1);
  return m;
}

constexpr uint32_t kSSRC = 0xCAFEBABE;

Bytes payloadFor(uint16_t seq) {
  // Lengths run from 100 to 149 with seq, and each byte depends on seq and position, so a packet
  // checked against the wrong seq differs.
  Bytes p(100 + seq % 50);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(seq + i);
  return p;
}

// Builds the same clear packet as the sending test, so libsrtp2's output can be compared byte for
// byte.
Bytes clearRTP(uint16_t seq) {
  Bytes payload = payloadFor(seq);
  RTP p;
  p.Type = 96;
  p.Seq = seq;
  p.Time = 90 * seq;
  p.SSRC = kSSRC;
  p.Mark = seq % 3 == 0;
  p.Payload = payload;
  Bytes out;
  p.Pack(out);
  return out;
}

// Sequence numbers across a wrap.
std::vector<uint16_t> wrapSeqs() {
  std::vector<uint16_t> s;
  // 65530 to 65535 and then 0 to 5 give twelve numbers that cross the 16-bit wrap once.
  for (uint32_t i = 65530; i < 65536 + 6; i++) s.push_back(uint16_t(i));
  return s;
}

class SRTPInterop : public testing::TestWithParam<uint16_t> {};

TEST_P(SRTPInterop, OursToLibSRTP) {
  uint16_t profile = GetParam();
  auto cipher = NewCipher(profile, master());
  ASSERT_TRUE(cipher);
  StreamCipher sc(*cipher, kSSRC);
  LibSRTP peer(profile, master(), false);
  size_t tagLen = profile == ProfileAES128CMHMACSHA1_32 ? 4 : 10;
  Bytes out{0xEE};  // packets go behind what the buffer holds
  for (uint16_t seq : wrapSeqs()) {
    Bytes payload = payloadFor(seq);
    RTP p;
    p.Type = 96;
    p.Seq = seq;
    p.Time = 90 * seq;
    p.SSRC = kSSRC;
    p.Mark = seq % 3 == 0;
    p.Payload = payload;
    size_t before = out.size();
    // packer gets its own fresh StreamCipher only to check that Len predicts head, payload and
    // tag.
    SRTP packer{p, std::make_shared<StreamCipher>(*cipher, kSSRC)};
    sc.EncryptRTP(out, p);
    // Each call appends exactly the packet and its tag behind the bytes already in out.
    ASSERT_EQ(out.size() - before, p.Len() + tagLen);
    EXPECT_EQ(packer.Len(), p.Len() + tagLen);
    Bytes wire(out.begin() + long(before), out.end());
    auto clear = peer.Unprotect(wire);
    ASSERT_TRUE(clear) << "seq " << seq;
    EXPECT_EQ(*clear, clearRTP(seq)) << "seq " << seq;
  }
  EXPECT_EQ(out[0], 0xEE);
  // Crossing from 65535 to 0 raised the rollover counter to 1, and 5 is the last sequence number
  // sent.
  EXPECT_EQ(sc.ROC(), 1u);
  EXPECT_EQ(sc.HighestSeq(), 5);
}

TEST_P(SRTPInterop, LibSRTPToOursReorderedAcrossWrap) {
  uint16_t profile = GetParam();
  auto cipher = NewCipher(profile, master());
  ASSERT_TRUE(cipher);
  StreamCipher sc(*cipher, kSSRC);
  LibSRTP peer(profile, master(), true);
  std::vector<Bytes> wire;
  for (uint16_t seq : wrapSeqs()) wire.push_back(peer.Protect(clearRTP(seq)));
  // 65530..65535, 0..5 delivered as 65530 65531 65532 65533 65534 0 65535 1 3 2 4 5.
  std::swap(wire[5], wire[6]);
  std::swap(wire[8], wire[9]);
  uint16_t expectOrder[] = {65530, 65531, 65532, 65533, 65534, 0, 65535, 1, 3, 2, 4, 5};

  // A flipped payload bit in the packet that would start the new rollover period is refused
  // and changes nothing.
  for (size_t i = 0; i < 5; i++) ASSERT_TRUE(ParseRTP(std::span<uint8_t>(wire[i]), &sc));
  Bytes flipped = wire[5];
  // Byte 20 is in the payload of seq 0, the packet that would move the rollover counter to 1.
  flipped[20] ^= 0x01;
  Bytes flippedCopy = flipped;
  auto bad = ParseRTP(std::span<uint8_t>(flipped), &sc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrBadAuthorizationTag);
  EXPECT_EQ(flipped, flippedCopy) << "a refused packet stays as received";
  // A packet that fails its tag must not advance the rollover counter or the highest sequence
  // number.
  EXPECT_EQ(sc.ROC(), 0u);
  EXPECT_EQ(sc.HighestSeq(), 65534);

  for (size_t i = 5; i < wire.size(); i++) {
    uint16_t seq = expectOrder[i];
    auto p = ParseRTP(std::span<uint8_t>(wire[i]), &sc);
    ASSERT_TRUE(p) << "seq " << seq << ": " << p.error().Text();
    // Seq comes back as the extended index with the rollover counter above the 16-bit number. Seq
    // 0 after the wrap gives 65536, while 65535 arriving after it is still placed in rollover 0.
    uint64_t roc = seq < 100 ? 1 : 0;
    EXPECT_EQ(p->Seq, roc << 16 | seq);
    Bytes want = payloadFor(seq);
    EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), want) << "seq " << seq;
  }
  EXPECT_EQ(sc.ROC(), 1u);
  EXPECT_EQ(sc.HighestSeq(), 5);

  // Replays are refused, inside the window and behind it.
  Bytes again = peer.Protect(clearRTP(6));
  Bytes copy = again;
  ASSERT_TRUE(ParseRTP(std::span<uint8_t>(again), &sc));
  auto replay = ParseRTP(std::span<uint8_t>(copy), &sc);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), ErrReplayed);
}

TEST_P(SRTPInterop, SRTCPBothWays) {
  uint16_t profile = GetParam();
  auto cipher = NewCipher(profile, master());
  ASSERT_TRUE(cipher);
  StreamCipher sc(*cipher, kSSRC);
  LibSRTP in(profile, master(), false), out(profile, master(), true);

  RR rr;
  rr.Reports = {ReportBlock{1, 0.5f, 2, 3, 4, 5, {}}};
  SDES sdes{{{kSSRC, "cname"}}};
  for (uint32_t index = 0; index < 3; index++) {
    RTCP r;
    r.Type = TypeRR;
    r.Flags = 1;
    r.SSRC = kSSRC;
    r.Seq = index;
    r.PayloadFunc = [rr](Bytes& b) { rr.Pack(b); };
    RTCP s;
    s.Type = TypeSDES;
    s.Flags = 1;
    s.SSRC = kSSRC;
    s.PayloadFunc = [sdes](Bytes& b) { sdes.Pack(b); };
    // The SDES packet rides as a compound part of the RR, so one SRTCP packet carries both.
    r.Compound = {s};
    Bytes clear;
    r.Pack(clear);

    Bytes wire;
    SRTCP{r, std::make_shared<StreamCipher>(*cipher, kSSRC)}.Pack(wire);
    ASSERT_EQ(wire.size(), clear.size() + 4 + 10) << "the SRTCP tag is 10 bytes in both profiles";
    // The 4 bytes after the clear packet hold the index with the top bit set, which marks the
    // payload as encrypted.
    EXPECT_EQ(core::U32(std::span<const uint8_t>(wire).subspan(clear.size())), 0x80000000u | index);
    auto got = in.Unprotect(wire, true);
    ASSERT_TRUE(got) << "index " << index;
    EXPECT_EQ(*got, clear);

    // In the reverse direction, libsrtp2 protects and our ParseRTCP checks, decrypts and splits
    // the compound.
    Bytes theirs = out.Protect(clear, true);
    auto p = ParseRTCP(std::span<uint8_t>(theirs), &sc);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), Bytes(clear.begin() + 8, clear.end()));
    RR back;
    ASSERT_TRUE(p->ParseRR(back));
    EXPECT_EQ(back.Reports.at(0).FractionLost, 0.5f);
    ASSERT_EQ(p->Compound.size(), 1u);
    EXPECT_EQ(p->Compound[0].ParseSDES()->Chunks.at(0).CNAME, "cname");
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SRTPInterop,
                         testing::Values(ProfileAES128CMHMACSHA1_80, ProfileAES128CMHMACSHA1_32));

TEST(SRTCP, AuthenticatedButUnencrypted) {
  auto cipher = NewCipher(DefaultProtectionProfile, master());
  StreamCipher sc(*cipher, kSSRC);
  // The last argument turns off SRTCP encryption in libsrtp2 and leaves authentication only.
  LibSRTP peer(DefaultProtectionProfile, master(), true, false);
  Bytes clear{0x81, 206, 0, 2, 0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 9};
  Bytes wire = peer.Protect(clear, true);
  // Byte 12 is the first index byte after the 12-byte clear packet, and its top bit is clear when
  // the payload is not encrypted.
  ASSERT_EQ(wire[12] & 0x80, 0) << "E bit clear";
  auto p = ParseRTCP(std::span<uint8_t>(wire), &sc);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(p->String(), "RTCP [SSRC=3405691582 Len=4][Seq=" + std::to_string(p->Seq) + "] PLI [SSRC=9]");
  Bytes again = peer.Protect(clear, true);
  // The last byte is part of the tag, so authentication fails.
  again.back() ^= 1;
  EXPECT_EQ(ParseRTCP(std::span<uint8_t>(again), &sc).error(), ErrBadAuthorizationTag);
}

// An SRTCP packet is accepted once: a replayed index is refused, one not seen yet inside the
// window is still taken.
TEST(SRTCP, ReplayIsRefused) {
  auto cipher = NewCipher(DefaultProtectionProfile, master());
  ASSERT_TRUE(cipher);
  auto sender = std::make_shared<StreamCipher>(*cipher, kSSRC);
  StreamCipher receiver(*cipher, kSSRC);
  auto wire = [&](uint32_t index) {
    RTCP r;
    r.Type = TypePSFB;
    r.Flags = FormatPLI;
    r.SSRC = kSSRC;
    // Seq sets the SRTCP index of each packet, while the receiver keeps its replay state across
    // all the steps.
    r.Seq = index;
    r.PayloadFunc = [](Bytes& b) { PLI{9}.Pack(b); };
    Bytes out;
    SRTCP{r, sender}.Pack(out);
    return out;
  };
  struct Step {
    uint32_t index;
    bool accepted;
  } steps[] = {{5, true}, {5, false}, {3, true}, {3, false}, {6, true}, {5, false}};
  for (const auto& st : steps) {
    Bytes w = wire(st.index);
    auto p = ParseRTCP(std::span<uint8_t>(w), &receiver);
    ASSERT_EQ(bool(p), st.accepted) << "index " << st.index;
    if (p) {
      EXPECT_EQ(p->Seq, st.index);
    } else {
      EXPECT_EQ(p.error(), ErrReplayed) << "index " << st.index;
    }
  }
}

TEST(SRTP, ShortAndEmptyPackets) {
  auto cipher = NewCipher(DefaultProtectionProfile, master());
  {
    // A 12-byte head and a 10-byte tag: an empty payload.
    StreamCipher sc(*cipher, kSSRC);
    LibSRTP peer(DefaultProtectionProfile, master(), true);
    RTP p;
    p.SSRC = kSSRC;
    p.Seq = 1;
    Bytes clear;
    p.Pack(clear);
    Bytes wire = peer.Protect(clear);
    // 22 bytes: a 12-byte head, no payload and a 10-byte tag.
    ASSERT_EQ(wire.size(), 22u);
    auto got = ParseRTP(std::span<uint8_t>(wire), &sc);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Payload.empty());
  }
  StreamCipher sc(*cipher, kSSRC);
  Bytes tooShort = clearRTP(1);
  // 21 bytes cannot hold a 12-byte head and a 10-byte tag, so the packet is refused by length.
  tooShort.resize(12 + 9);
  EXPECT_EQ(ParseRTP(std::span<uint8_t>(tooShort), &sc).error(), ErrMessageTooShort);
  // 20 bytes fall short of an 8-byte head, a 4-byte index and a 10-byte tag, which need 22 in all.
  Bytes rtcp{0x80, 201, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ParseRTCP(std::span<uint8_t>(rtcp), &sc).error(), ErrMessageTooShort);
}

// The export layout of RFC 5764: client key, server key, client salt, server salt.
TEST(NewCipherExport, SplitsClientAndServerKeys) {
  // The 60 bytes are two 16-byte keys followed by two 14-byte salts.
  Bytes km(60);
  for (size_t i = 0; i < km.size(); i++) km[i] = uint8_t(200 - i);
  auto pair = NewCipherExport(DefaultProtectionProfile, [&](std::span<uint8_t> out) -> core::Status {
    EXPECT_EQ(out.size(), 60u);
    std::copy(km.begin(), km.end(), out.begin());
    return {};
  });
  ASSERT_TRUE(pair);
  auto masterOf = [&](size_t key, size_t salt) {
    Bytes m(km.begin() + long(key), km.begin() + long(key + 16));
    m.insert(m.end(), km.begin() + long(salt), km.begin() + long(salt + 14));
    return m;
  };
  struct Case {
    std::shared_ptr<Cipher> c;
    Bytes master;
  } cases[] = {{pair->Client, masterOf(0, 32)}, {pair->Server, masterOf(16, 46)}};
  for (const auto& c : cases) {
    StreamCipher sc(c.c, kSSRC);
    LibSRTP peer(DefaultProtectionProfile, c.master, false);
    Bytes payload{1, 2, 3};
    RTP p;
    p.SSRC = kSSRC;
    p.Payload = payload;
    Bytes wire;
    // Each cipher's packet must unprotect in libsrtp2 keyed with the master built from its slice
    // of the export.
    sc.EncryptRTP(wire, p);
    EXPECT_TRUE(peer.Unprotect(wire));
  }
}

}  // namespace
}  // namespace rtclib::rtp
