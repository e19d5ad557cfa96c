// Arbitrary bytes as AMF0 values. Beyond not crashing: a decoded value never claims more bytes
// than it was given, encodes again, and that encoding decodes to the same value.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtmp/amf.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Like ==, but numbers compare by their bits so that NaN equals itself.
bool same(const rtmp::Value& a, const rtmp::Value& b) {
  if (a.Get().index() != b.Get().index()) return false;
  if (const double* x = a.Number())
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.Number());
  if (const rtmp::Dict* x = a.Object()) {
    const rtmp::Dict* y = b.Object();
    if (x->Size() != y->Size()) return false;
    for (size_t i = 0; i < x->Size(); i++) {
      const auto& [ka, va] = x->Entries()[i];
      const auto& [kb, vb] = y->Entries()[i];
      if (ka != kb || !same(va, vb)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto [n, v] = rtmp::getAmf(in);
  check(n <= size);
  if (n > 0) {
    // Objects shrink at most (ECMA arrays lose their count, repeated keys collapse).
    std::vector<uint8_t> out(n);
    auto m = rtmp::putAmf(out, v);
    check(m.has_value() && *m <= n);
    auto [n2, v2] = rtmp::getAmf(std::span<const uint8_t>(out).first(*m));
    check(n2 == *m);
    check(same(v, v2));
    // Plain values come out byte for byte as they went in.
    if (data[0] == 0x00 || data[0] == 0x02 || data[0] == 0x05)
      check(std::equal(out.begin(), out.begin() + *m, data));
  } else {
    check(v.IsNull());
  }

  // The cursor walks the same values and never moves past the end.
  rtmp::AMF amf(std::vector<uint8_t>(data, data + size));
  for (;;) {
    size_t p = amf.Pos();
    rtmp::Value x = amf.Read();
    check(amf.Pos() <= size);
    if (amf.Pos() == p) break;
    auto [k, y] = rtmp::getAmf(in.subspan(p));
    check(k == amf.Pos() - p && same(x, y));
  }
  return 0;
}
