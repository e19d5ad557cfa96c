#pragma once

#include <cstdint>

// One transport carries STUN, DTLS, RTP and RTCP; the first byte of a packet tells them apart
// (RFC 7983 section 7). RTP and RTCP share a range and are told apart by the payload type.
namespace rtclib::opt {

inline bool IsSTUN(uint8_t first) {
  return first <= 3;
}
inline bool IsDTLS(uint8_t first) {
  return first >= 20 && first <= 63;
}
inline bool IsRTP(uint8_t first) {
  return first >= 128 && first <= 191;
}

}  // namespace rtclib::opt
