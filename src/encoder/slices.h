#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "capturing/h264.h"
#include "core/error.h"

// The few H.264 syntax elements the encoder reads and writes around x264: a picture that repeats
// its reference whole (every macroblock skipped) costs a few bytes and no analysis, and x264's own
// pictures after it are renumbered so that frame numbers stay consecutive. Every NAL unit here is
// stored as the encoder stores it: a 4-byte big-endian length, then the unit.
namespace encoder {

// What a skipped picture needs to know of the stream's parameter sets.
struct SliceParams {
  int Log2MaxFrameNum = 4;
  int PPSID = 0;
  int MacroblockCount = 0;       // of a picture
  bool OneReference = true;      // the PPS's default is one reference picture
  bool RedundantPicCnt = false;  // slice headers carry redundant_pic_cnt
  bool DeblockingControl = false;
};

// The parameters of a stream that skipped pictures can join: progressive frames, CAVLC, picture
// order derived from frame numbers (type 2), one slice group, no weighted prediction. Anything
// else is refused, and the encoder then lets x264 code every picture.
core::Result<SliceParams> ReadSliceParams(std::span<const uint8_t> sps, std::span<const uint8_t> pps);

// The header fields of a coded slice that the encoder keeps track of.
struct SliceInfo {
  bool IDR = false;
  int RefIdc = 0;  // nal_ref_idc: 0 for a picture nothing refers to
  int FrameNum = 0;
};

// The slice's header fields; nothing for a unit that is no coded slice or is cut short.
std::optional<SliceInfo> ReadSlice(std::span<const uint8_t> nal, const SliceParams& params);

// Rewrites the slice's frame_num in place (emulation prevention redone, the length updated).
core::Status SetFrameNum(capturing::NalUnit& nal, const SliceParams& params, int frameNum);

// One P slice over the whole picture with every macroblock skipped: the decoder repeats the
// reference picture exactly. It is a reference picture itself (`refIdc` > 0) so that the frame
// numbers of the pictures after it simply go on.
capturing::NalUnit SkippedPicture(const SliceParams& params, int frameNum, int refIdc);

// recovery_frame_cnt of a recovery point message in an SEI unit: the pictures a decoder that
// starts there needs before its picture is whole (an intra refresh wave).
std::optional<int> RecoveryFrames(std::span<const uint8_t> nal);

}  // namespace encoder
