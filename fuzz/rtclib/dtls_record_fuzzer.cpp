// DTLS record parsing of arbitrary datagrams: every record lies inside the datagram and packs
// back to its own bytes; unprotecting a record never reads or writes outside it, and a
// payload sealed with the same keys opens back to itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "rtclib/dtls/record.h"

namespace dtls = rtclib::dtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(16, 0x11), macKey(20, 0x22);
  static dtls::cipherSpec writer(key, macKey, false), reader(key, macKey, true);

  std::vector<uint8_t> in(data, data + size);
  auto rs = dtls::ParseRecords(in);
  if (!rs) return 0;
  size_t total = 0;
  for (const auto& r : *rs) {
    FUZZ_CHECK(r.Raw.data() >= in.data() && r.Raw.data() + r.Raw.size() <= in.data() + in.size());
    FUZZ_CHECK(r.Payload.size() + dtls::kRecordHeaderLen == r.Raw.size());
    total += r.Len();
    (void)r.String();

    std::vector<uint8_t> packed;
    r.Pack(packed);
    std::vector<uint8_t> want(r.Raw.begin(), r.Raw.end());
    want[1] = 0xFE, want[2] = 0xFD;  // always written as 1.2
    FUZZ_CHECK(packed == want);

    std::vector<uint8_t> copy = want;
    auto n = reader.decrypt(copy);
    if (n) FUZZ_CHECK(*n + 16 + 20 + 1 <= r.Payload.size());

    dtls::Record s = r;
    s.CS = std::shared_ptr<dtls::cipherSpec>(&writer, [](dtls::cipherSpec*) {});
    std::vector<uint8_t> sealed;
    s.Pack(sealed);
    auto opened = reader.decrypt(sealed);
    FUZZ_CHECK(opened.has_value() && *opened == r.Payload.size());
    FUZZ_CHECK(std::memcmp(sealed.data() + dtls::kRecordHeaderLen, r.Payload.data(), r.Payload.size()) == 0);
  }
  FUZZ_CHECK(total <= size && size - total < dtls::kRecordHeaderLen);
  return 0;
}
