/*
 * Reads and writes unsigned big-endian integers. The U and PutU forms work in place on spans that
 * the caller has sized, and the Append forms grow a vector. The 64-bit forms are built from two
 * 32-bit halves, high half first.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Big-endian field helpers. Readers take a span that the caller has checked for length.
namespace core {

// Bytes are promoted to int before the shift, so {0x12, 0x34} gives 0x1234 with no overflow.
inline uint16_t U16(std::span<const uint8_t> b) { return uint16_t(b[0] << 8 | b[1]); }
inline uint32_t U24(std::span<const uint8_t> b) { return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]; }
inline uint32_t U32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
// Bytes 0 to 3 form the high half and bytes 4 to 7 the low half, so the span needs 8 bytes.
inline uint64_t U64(std::span<const uint8_t> b) { return uint64_t(U32(b)) << 32 | U32(b.subspan(4)); }

inline void PutU16(std::span<uint8_t> b, uint16_t v) {
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void PutU24(std::span<uint8_t> b, uint32_t v) {
  b[0] = uint8_t(v >> 16);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v);
}
inline void PutU32(std::span<uint8_t> b, uint32_t v) {
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void PutU64(std::span<uint8_t> b, uint64_t v) {
  PutU32(b, uint32_t(v >> 32));
  // The low half goes to bytes 4 to 7, mirroring U64.
  PutU32(b.subspan(4), uint32_t(v));
}

inline void AppendU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void AppendU24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  // Written as two 16-bit halves, so the four bytes still come out most significant first.
  AppendU16(out, uint16_t(v >> 16));
  AppendU16(out, uint16_t(v));
}
inline void AppendU64(std::vector<uint8_t>& out, uint64_t v) {
  AppendU32(out, uint32_t(v >> 32));
  AppendU32(out, uint32_t(v));
}
// Appends every byte of the span unchanged; an empty span adds nothing.
inline void AppendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace core
