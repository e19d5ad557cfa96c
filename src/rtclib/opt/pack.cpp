/*
 * Applies packers to one buffer and grows byte buffers by doubling their capacity.
 */
#include "rtclib/opt/pack.h"

namespace rtclib::opt {

namespace {
constexpr size_t kMinCapacity = 1024;
}

void PackFuncs::Pack(std::vector<uint8_t>& buf) const {
  for (const auto& f : *this) f(buf);
}

void Grow(std::vector<uint8_t>& buf, size_t n) {
  size_t r = buf.size() + n;
  if (r > buf.capacity()) {
    // With capacity 1500, size 1400 and n 700: r is 2100, and c doubles from 1500 to 3000.
    size_t c = buf.capacity() < kMinCapacity ? kMinCapacity : buf.capacity();
    while (c < r) c *= 2;
    buf.reserve(c);  // libstdc++ reserves exactly c
  }
  buf.resize(r);
}

void Alloc(std::vector<uint8_t>& buf, size_t n) {
  size_t len = buf.size();
  Grow(buf, n);
  buf.resize(len);
}

}  // namespace rtclib::opt
