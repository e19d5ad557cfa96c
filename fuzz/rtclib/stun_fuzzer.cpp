// STUN: parse -> write -> parse gives the same message; integrity and fingerprint written over
// any parsed message verify; responses to it carry its transaction id.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "check.h"
#include "core/bytes.h"
#include "rtclib/stun/binding_response.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/message.h"
#include "rtclib/stun/writer.h"

using namespace rtclib::stun;

namespace {

const Bytes kKey = {'k', 'e', 'y'};

bool within(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool sameAttrs(const Message& a, const Message& b) {
  if (a.Attrs().size() != b.Attrs().size()) return false;
  for (size_t i = 0; i < a.Attrs().size(); i++) {
    const auto &x = a.Attrs()[i], &y = b.Attrs()[i];
    if (x.Type != y.Type || !std::equal(x.Value.begin(), x.Value.end(), y.Value.begin(), y.Value.end()))
      return false;
  }
  return true;
}

// Every attribute's padding is zero bytes, and nothing trails the last one.
bool zeroPadded(const Message& m) {
  const uint8_t* end = m.Raw().data() + m.Raw().size();
  for (const auto& a : m.Attrs()) {
    const uint8_t* p = a.Value.data() + a.Value.size();
    for (size_t n = a.Value.size(); n % 4 != 0; n++, p++)
      if (p >= end || *p != 0) return false;
  }
  return true;
}

bool fingerprintOK(const Bytes& b) {
  uint32_t crc = uint32_t(crc32(0, b.data(), uInt(b.size() - 8)));
  return core::U16(std::span(b).subspan(b.size() - 8)) == AttrFingerprint &&
         core::U32(std::span(b).subspan(b.size() - 4)) == (crc ^ FingerprintXOR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = Parse(in);
  if (!m) return 0;
  (void)m->String();
  FUZZ_CHECK(m->Raw().data() == data && m->Raw().size() >= HeaderLen);
  FUZZ_CHECK(within(m->Integrity(), in));
  for (const auto& a : m->Attrs()) FUZZ_CHECK(within(a.Value, m->Raw()));

  // Written back with zero padding, the message parses to the same fields; where the input
  // was padded with zeros too, to the same bytes.
  Bytes base;
  newMessage(base, m->Method | m->Type, m->Tx);
  for (const auto& a : m->Attrs()) newAttr(base, a.Type, a.Value);
  bool hasIntegrity = m->Raw().size() < HeaderLen + core::U16(in.subspan(2));
  Bytes out = base;
  if (hasIntegrity) newAttr(out, AttrMessageIntegrity, m->Integrity());
  if (out.size() - HeaderLen + 32 > 0xFFFF) return 0;
  core::PutU16(std::span(out).subspan(2), uint16_t(out.size() - HeaderLen));
  auto back = Parse(out);
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->Method == m->Method && back->Type == m->Type && back->Tx == m->Tx);
  FUZZ_CHECK(sameAttrs(*m, *back));
  FUZZ_CHECK(std::equal(m->Integrity().begin(), m->Integrity().end(), back->Integrity().begin(),
                        back->Integrity().end()));
  if (zeroPadded(*m) && base.size() == m->Raw().size()) {
    FUZZ_CHECK(std::equal(base.begin() + 4, base.end(), m->Raw().begin() + 4));
    FUZZ_CHECK(m->Check(kKey) == back->Check(kKey));
  }

  // Signing what was parsed gives a message that verifies with the key and keeps its attributes.
  pack(base, kKey, 0);
  FUZZ_CHECK(fingerprintOK(base));
  auto s = Parse(base);
  FUZZ_CHECK(s && s->Check(kKey) && !s->Check(Bytes{'k'}) && sameAttrs(*m, *s));

  // Responses answer the message's transaction.
  Bytes resp;
  BindingResponse{*m, "127.0.0.1:9", kKey}.Pack(resp);
  size_t errStart = resp.size();
  Error{*m, 401, {}}.Pack(resp);
  auto r = Parse(std::span<const uint8_t>(resp).first(errStart));
  FUZZ_CHECK(r && r->Tx == m->Tx && r->Method == m->Method && r->Type == ClassSuccess && r->Check(kKey));
  Bytes errMsg(resp.begin() + ptrdiff_t(errStart), resp.end());
  auto e = Parse(errMsg);
  FUZZ_CHECK(e && e->Tx == m->Tx && e->Type == ClassError && e->AttrUInt(AttrErrorCode) == 0x0401);
  FUZZ_CHECK(fingerprintOK(errMsg));
  return 0;
}
