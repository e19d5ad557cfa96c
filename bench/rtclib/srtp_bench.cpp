// SRTP protection and unprotection of 1200-byte payloads, ours beside libsrtp2, per profile.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "rtclib/rtp/srtp.h"

namespace rtp = rtclib::rtp;

namespace {

// Payload bytes per packet; the byte rates below count only these, not the 12-byte header or the
// tag.
constexpr size_t kPayload = 1200;
constexpr uint32_t kSSRC = 0x11223344;

// The same 30-byte master key and salt for both libraries, so libsrtp opens packets that our
// cipher made.
std::vector<uint8_t> master() {
  return std::vector<uint8_t>(30, 0x42);
}

// Arg 32 picks the 32-bit tag profile; any other argument, 80 included, picks the 80-bit one.
uint16_t profileOf(const benchmark::State& s) {
  return s.range(0) == 32 ? rtp::ProfileAES128CMHMACSHA1_32 : rtp::ProfileAES128CMHMACSHA1_80;
}

srtp_t libsrtp(uint16_t profile, std::vector<uint8_t>& key, bool outbound) {
  // The static initializer runs srtp_init on the first call only; later sessions reuse it.
  static bool init = srtp_init() == srtp_err_status_ok;
  (void)init;
  srtp_policy_t p{};
  if (profile == rtp::ProfileAES128CMHMACSHA1_32)
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
  else
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  // RTCP is always given the 80-bit profile, whatever the RTP profile, since only RTP is measured.
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  // Any-SSRC policies let the session match kSSRC without naming it.
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  p.key = key.data();
  p.window_size = 128;
  srtp_t s = nullptr;
  srtp_create(&s, &p);
  return s;
}

void OursProtect(benchmark::State& state) {
  auto cipher = *rtp::NewCipher(profileOf(state), master());
  rtp::StreamCipher sc(cipher, kSSRC);
  std::vector<uint8_t> payload(kPayload, 0xAB), out;
  rtp::RTP p;
  p.Type = 96;
  p.SSRC = kSSRC;
  p.Payload = payload;
  for (auto _ : state) {
    out.clear();  // the capacity stays, as with a connection's outgoing buffer
    // A new sequence number each iteration, so no two protected packets share one.
    p.Seq++;
    sc.EncryptRTP(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}

void LibSRTPProtect(benchmark::State& state) {
  auto key = master();
  srtp_t s = libsrtp(profileOf(state), key, true);
  // The output buffer leaves room for the trailer, which srtp_protect appends in place.
  std::vector<uint8_t> clear(12 + kPayload, 0xAB), buf(12 + kPayload + SRTP_MAX_TRAILER_LEN);
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; 96 is the payload type. The SSRC
  // bytes spell kSSRC big-endian; the timestamp bytes keep the 0xAB fill.
  clear[0] = 0x80, clear[1] = 96;
  clear[8] = 0x11, clear[9] = 0x22, clear[10] = 0x33, clear[11] = 0x44;
  uint16_t seq = 0;
  for (auto _ : state) {
    seq++;
    clear[2] = uint8_t(seq >> 8), clear[3] = uint8_t(seq);
    std::memcpy(buf.data(), clear.data(), clear.size());  // libsrtp works in place
    // n goes in as the clear length and comes back as the protected one, so it is reset each
    // iteration.
    int n = int(clear.size());
    if (srtp_protect(s, buf.data(), &n) != srtp_err_status_ok) state.SkipWithError("srtp_protect");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(s);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}

// Protected packets with rising sequence numbers, made once; unprotection runs over copies.
std::vector<std::vector<uint8_t>> protectedPackets(uint16_t profile, size_t n) {
  auto cipher = *rtp::NewCipher(profile, master());
  rtp::StreamCipher sc(cipher, kSSRC);
  std::vector<uint8_t> payload(kPayload, 0xAB);
  std::vector<std::vector<uint8_t>> out(n);
  for (size_t i = 0; i < n; i++) {
    rtp::RTP p;
    p.Type = 96;
    p.SSRC = kSSRC;
    p.Seq = i;
    p.Payload = payload;
    sc.EncryptRTP(out[i], p);
  }
  return out;
}

constexpr size_t kPackets = 60000;  // below one sequence-number wrap

void OursUnprotect(benchmark::State& state) {
  auto pkts = protectedPackets(profileOf(state), kPackets);
  auto cipher = *rtp::NewCipher(profileOf(state), master());
  auto sc = std::make_unique<rtp::StreamCipher>(cipher, kSSRC);
  std::vector<uint8_t> buf;
  size_t i = 0;
  for (auto _ : state) {
    // Once every packet has been used, a fresh cipher is made outside the timing, so each packet
    // meets a cipher that has not yet seen it.
    if (i == kPackets) {
      state.PauseTiming();
      sc = std::make_unique<rtp::StreamCipher>(cipher, kSSRC), i = 0;
      state.ResumeTiming();
    }
    // The copy is needed because parsing works on buf in place; it counts toward the time.
    buf = pkts[i++];
    auto p = rtp::ParseRTP(std::span<uint8_t>(buf), sc.get());
    if (!p) state.SkipWithError("unprotect");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void LibSRTPUnprotect(benchmark::State& state) {
  auto pkts = protectedPackets(profileOf(state), kPackets);
  auto key = master();
  srtp_t s = libsrtp(profileOf(state), key, false);
  std::vector<uint8_t> buf;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kPackets) {
      state.PauseTiming();
      // The libsrtp session is replaced outside the timing for the same reason as the fresh cipher
      // in OursUnprotect.
      srtp_dealloc(s);
      s = libsrtp(profileOf(state), key, false), i = 0;
      state.ResumeTiming();
    }
    buf = pkts[i++];
    int n = int(buf.size());
    if (srtp_unprotect(s, buf.data(), &n) != srtp_err_status_ok) state.SkipWithError("srtp_unprotect");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(s);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Every benchmark runs once per profile.
BENCHMARK(OursProtect)->Arg(80)->Arg(32);
BENCHMARK(LibSRTPProtect)->Arg(80)->Arg(32);
BENCHMARK(OursUnprotect)->Arg(80)->Arg(32);
BENCHMARK(LibSRTPUnprotect)->Arg(80)->Arg(32);

BENCHMARK_MAIN();
