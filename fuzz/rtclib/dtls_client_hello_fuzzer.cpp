// ClientHello bodies: every view lies inside the body, and the suites and SRTP profiles read
// from it survive being written into a fresh ClientHello and read back.
#include <cstdint>
#include <vector>

#include "check.h"
#include "core/bytes.h"
#include "rtclib/dtls/handshake.h"

namespace dtls = rtclib::dtls;

namespace {

// An empty view counts as inside wherever it points; otherwise it must lie within the input's
// bounds.
bool inside(std::span<const uint8_t> v, std::span<const uint8_t> in) {
  return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = dtls::ParseClientHello(in);
  if (!m) return 0;
  FUZZ_CHECK(m->Random.size() == 32 && m->SessionID.size() <= 32);
  for (auto v : {m->Random, m->SessionID, m->Cookie, m->CompressionMethods}) FUZZ_CHECK(inside(v, in));
  // Each suite and profile is read from two input bytes, so their counts are bounded by the size.
  FUZZ_CHECK(2 * (m->CipherSuites.size() + m->ProtectionProfiles.size()) <= size);
  (void)m->String();

  // These limits keep every 16-bit length below from overflowing: 0x7FFF suites give 0xFFFE bytes,
  // and 0x3FF0 profiles give an extension of 4 + 2 + 0x7FE0 + 1 bytes.
  if (m->CipherSuites.size() > 0x7FFF || m->ProtectionProfiles.size() > 0x3FF0) return 0;
  // The first 34 bytes are the 2-byte version and the 32-byte random, copied as they are.
  std::vector<uint8_t> b(in.begin(), in.begin() + 34);
  core::AppendU8(b, uint8_t(m->SessionID.size()));
  core::AppendBytes(b, m->SessionID);
  core::AppendU8(b, uint8_t(m->Cookie.size()));
  core::AppendBytes(b, m->Cookie);
  core::AppendU16(b, uint16_t(2 * m->CipherSuites.size()));
  for (auto s : m->CipherSuites) core::AppendU16(b, s);
  core::AppendU8(b, uint8_t(m->CompressionMethods.size()));
  core::AppendBytes(b, m->CompressionMethods);
  // The use_srtp body: the profile list's byte length, the profiles, then an empty MKI.
  std::vector<uint8_t> srtp;
  core::AppendU16(srtp, uint16_t(2 * m->ProtectionProfiles.size()));
  for (auto p : m->ProtectionProfiles) core::AppendU16(srtp, p);
  core::AppendU8(srtp, 0);
  core::AppendU16(b, uint16_t(4 + srtp.size()));
  core::AppendU16(b, dtls::kExtUseSRTP);
  core::AppendU16(b, uint16_t(srtp.size()));
  core::AppendBytes(b, srtp);
  auto back = dtls::ParseClientHello(b);
  FUZZ_CHECK(back.has_value());
  // Only suites, profiles and version are compared after the rebuild.
  FUZZ_CHECK(back->CipherSuites == m->CipherSuites && back->ProtectionProfiles == m->ProtectionProfiles);
  FUZZ_CHECK(back->Vers == m->Vers);
  return 0;
}
