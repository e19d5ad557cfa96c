#pragma once

#include <cstdint>
#include <vector>

namespace capturing {

// Every NAL unit below is stored with a 4-byte big-endian length prefix and no start code.
using NalUnit = std::vector<uint8_t>;

// The stream header of one encoder; any of the three may be empty.
struct H264Header {
  NalUnit SPS;
  NalUnit PPS;
  NalUnit SEI;
};

// One encoded picture.
struct H264Picture {
  int64_t Pts = 0;               // capture time in milliseconds on the stream's Timecode
  std::vector<NalUnit> Payload;  // NAL units in encoder order
  bool KeyFrame = false;         // an IDR picture
  int Size = 0;                  // total length of Payload, prefixes included
};

}  // namespace capturing
