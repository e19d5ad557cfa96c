// Feedback bodies: the first byte picks the message; the rest is its body. What parses packs to
// bytes that parse to the same record (pack -> parse -> pack is stable), and a NACK packs back
// to the very body it came from.
#include <cstdint>
#include <vector>

#include "check.h"
#include "rtclib/rtp/rtcp.h"

namespace rtp = rtclib::rtp;

namespace {

template <typename T, typename Parse>
void stable(const rtp::RTCP& r, Parse parse, bool exact) {
  auto m = parse(r);
  if (!m) return;
  (void)m->String();
  std::vector<uint8_t> b1;
  m->Pack(b1);
  if (exact) FUZZ_CHECK(b1.size() == r.Body().size() && std::equal(b1.begin(), b1.end(), r.Body().begin()));
  rtp::RTCP again;
  again.Payload = b1;
  again.Length = int(b1.size());
  auto m2 = parse(again);
  FUZZ_CHECK(m2.has_value());
  std::vector<uint8_t> b2;
  m2->Pack(b2);
  FUZZ_CHECK(b1 == b2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  rtp::RTCP r;
  r.Payload = std::span<const uint8_t>(data + 1, size - 1);
  r.Length = int((size - 1) & ~size_t(3));
  switch (data[0] % 6) {
    case 0:
      stable<rtp::NACK>(
          r, [](const rtp::RTCP& x) { return x.ParseNACK(); }, true);
      break;
    case 1:
      stable<rtp::PLI>(
          r, [](const rtp::RTCP& x) { return x.ParsePLI(); }, false);
      break;
    case 2:
      stable<rtp::FIR>(
          r, [](const rtp::RTCP& x) { return x.ParseFIR(); }, false);
      break;
    case 3: {
      auto t = r.ParseTMMBR();
      bool saturated = false;
      if (t)
        for (const auto& e : t->Entries) saturated = saturated || e.MxTBR == UINT64_MAX;
      if (!saturated)
        stable<rtp::TMMBR>(
            r, [](const rtp::RTCP& x) { return x.ParseTMMBR(); }, false);
      break;
    }
    case 4: {
      auto m = r.ParseREMB();
      if (m && m->BR != UINT64_MAX)
        stable<rtp::REMB>(
            r, [](const rtp::RTCP& x) { return x.ParseREMB(); }, false);
      break;
    }
    case 5:
      stable<rtp::TWCC>(
          r, [](const rtp::RTCP& x) { return x.ParseTWCC(); }, false);
      break;
  }
  return 0;
}
