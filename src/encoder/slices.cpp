/*
 * Reads and writes just enough of length-prefixed H.264 units for the encoder to put its own
 * all-skip P pictures between x264's. ReadSliceParams takes from the SPS and PPS the fields a
 * slice header depends on, and refuses layouts the writer cannot reproduce. ReadSlice and
 * RecoveryFrames inspect x264's output, SetFrameNum rewrites one slice's frame_num, and
 * SkippedPicture builds a P slice that skips every macroblock. Each unit is unescaped to its RBSP
 * before bit reading and re-escaped by store, so every bit position here is an RBSP position.
 */
#include "encoder/slices.h"

#include <algorithm>
#include <vector>

namespace encoder {

// A stored unit: a 4-byte big-endian length, then the NAL unit. Its first byte:
//  0 1 2 3 4 5 6 7
// +-+-+-+-+-+-+-+-+
// |F|NRI|  Type   |
// +-+-+-+-+-+-+-+-+
// and its payload is the RBSP with emulation prevention: 0x03 after two zero bytes before any
// byte up to 0x03.
namespace {
constexpr size_t kPrefixLen = 4;
constexpr int kRefIdcShift = 5;
constexpr uint8_t kRefIdcMask = 0x03;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kTypeSlice = 1;
constexpr uint8_t kTypeIDR = 5;
constexpr uint8_t kTypeSEI = 6;
constexpr uint32_t kSliceTypeP = 5;  // P, and every slice of the picture is P
constexpr int kPayloadRecoveryPoint = 6;
constexpr uint32_t kPOCFromFrameNum = 2;
constexpr uint32_t kDeblockingOff = 1;
// Enough of a slice's payload for its header up to frame_num, escapes included.
constexpr size_t kSliceHeadLen = 32;
// Profiles whose SPS carries the chroma format and bit depths.
constexpr uint8_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

// The unit after its length prefix; empty when the prefix does not match.
std::span<const uint8_t> unitOf(std::span<const uint8_t> stored) {
  // There must be at least one byte after the prefix, and the prefix must equal the rest of the
  // buffer. For example, 10 bytes starting 00 00 00 06 pass, while a start code of 00 00 00 01
  // ahead of a longer unit gives an empty span.
  if (stored.size() <= kPrefixLen) return {};
  size_t len = size_t(stored[0]) << 24 | size_t(stored[1]) << 16 | size_t(stored[2]) << 8 | stored[3];
  if (len == 0 || len != stored.size() - kPrefixLen) return {};
  return stored.subspan(kPrefixLen);
}

std::vector<uint8_t> unescape(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  out.reserve(b.size());
  int zeros = 0;
  for (uint8_t c : b) {
    // Example: 00 00 03 01 becomes 00 00 01. Resetting the count after a dropped 3 means 00 00 03
    // 00 00 03 loses both threes.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

void appendEscaped(std::span<const uint8_t> rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t c : rbsp) {
    // This is the inverse of unescape, so 00 00 01 is written as 00 00 03 01. The inserted 3
    // clears the zero run.
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
}

// A stored unit made of a header byte and an RBSP.
capturing::NalUnit store(uint8_t header, std::span<const uint8_t> rbsp) {
  // Four placeholder bytes are filled in big-endian once escaping has fixed the length.
  capturing::NalUnit nal(kPrefixLen, 0);
  nal.push_back(header);
  appendEscaped(rbsp, nal);
  size_t len = nal.size() - kPrefixLen;
  for (size_t i = 0; i < kPrefixLen; i++) nal[i] = uint8_t(len >> (8 * (kPrefixLen - 1 - i)));
  return nal;
}

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> b) : b_(b) {}

  bool Bits(int n, uint32_t& v) {
    // Reads most significant bit first and fails without moving the position when the bits run
    // out.
    if (n > 32 || pos_ + size_t(n) > b_.size() * 8) return false;
    v = 0;
    for (int i = 0; i < n; i++, pos_++) v = v << 1 | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return true;
  }
  bool Flag(bool& f) {
    uint32_t v = 0;
    if (!Bits(1, v)) return false;
    f = v != 0;
    return true;
  }
  // ue(v): Exp-Golomb, at most 32 bits of value.
  bool UE(uint32_t& v) {
    int zeros = 0;
    uint32_t bit = 0;
    while (true) {
      if (!Bits(1, bit)) return false;
      if (bit) break;
      // Capping the leading zeros at 31 keeps the value within 32 bits. Example: 00111 gives
      // zeros=2, rest=3, v=3+3=6.
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!Bits(zeros, rest)) return false;
    v = (uint32_t(1) << zeros) - 1 + rest;
    return true;
  }
  bool SE(int32_t& v) {
    uint32_t k = 0;
    if (!UE(k)) return false;
    // Maps k=1,2,3,4 to 1,-1,2,-2.
    v = (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    return true;
  }
  size_t Pos() const { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

class BitWriter {
 public:
  void Bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits_ % 8 == 0) b_.push_back(0);
      if ((v >> i) & 1) b_.back() |= uint8_t(0x80 >> (bits_ % 8));
      bits_++;
    }
  }
  void UE(uint32_t v) {
    // k is 64-bit so that v+1 cannot wrap. Example: v=4 gives k=101b and len=2, so the bits are 00
    // 101.
    uint64_t k = uint64_t(v) + 1;
    int len = 0;
    while ((k >> len) > 1) len++;
    Bits(len, 0);
    Bits(len + 1, uint32_t(k));
  }
  // The inverse of the SE mapping. The 64-bit product avoids overflow at the most negative value.
  void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // rbsp_trailing_bits: a one, then zeros to the byte's end.
  void Trailing() {
    Bits(1, 1);
    while (bits_ % 8 != 0) Bits(1, 0);
  }
  const std::vector<uint8_t>& Bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
  size_t bits_ = 0;
};

struct SliceHead {
  SliceInfo info;
  size_t frameNumPos = 0;  // bit position of frame_num in the RBSP
};

std::optional<SliceHead> readSliceHead(std::span<const uint8_t> unit, std::span<const uint8_t> rbsp,
                                       const SliceParams& params) {
  // Only non-IDR and IDR slices are read. first_mb_in_slice, slice_type and pic_parameter_set_id
  // are ue(v) fields ahead of frame_num, whose bit position SetFrameNum needs.
  uint8_t type = unit[0] & kTypeMask;
  if (type != kTypeSlice && type != kTypeIDR) return std::nullopt;
  BitReader r(rbsp);
  uint32_t firstMb = 0, sliceType = 0, pps = 0, frameNum = 0;
  if (!r.UE(firstMb) || !r.UE(sliceType) || !r.UE(pps)) return std::nullopt;
  SliceHead h;
  h.frameNumPos = r.Pos();
  if (!r.Bits(params.Log2MaxFrameNum, frameNum)) return std::nullopt;
  h.info.IDR = type == kTypeIDR;
  h.info.RefIdc = (unit[0] >> kRefIdcShift) & kRefIdcMask;
  h.info.FrameNum = int(frameNum);
  return h;
}
}  // namespace

core::Result<SliceParams> ReadSliceParams(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  const auto spsUnit = unitOf(sps), ppsUnit = unitOf(pps);
  if (spsUnit.size() < 4 || ppsUnit.size() < 2) return core::Fail("Parameter set too short");
  SliceParams p;
  {
    auto rbsp = unescape(spsUnit.subspan(1));
    BitReader r(rbsp);
    uint32_t profile = 0, skip = 0, chroma = 1, log2FrameNum = 0, poc = 0, width = 0, height = 0;
    bool flag = false, separateColour = false, scaling = false, frameMbsOnly = false;
    // profile_idc, then 16 bits of constraint flags and level_idc that are skipped, then
    // seq_parameter_set_id.
    if (!r.Bits(8, profile) || !r.Bits(16, skip) || !r.UE(skip)) return core::Fail("Parameter set too short");
    if (std::ranges::find(kHighProfiles, uint8_t(profile)) != std::end(kHighProfiles)) {
      if (!r.UE(chroma)) return core::Fail("Parameter set too short");
      if (chroma == 3 && !r.Flag(separateColour)) return core::Fail("Parameter set too short");
      if (!r.UE(skip) || !r.UE(skip) || !r.Flag(flag) || !r.Flag(scaling))
        return core::Fail("Parameter set too short");
    }
    // Separate colour planes or scaling lists would change what follows, and this parser does not
    // walk those.
    if (separateColour || scaling) return core::Fail("Parameter sets not supported");
    if (!r.UE(log2FrameNum) || !r.UE(poc)) return core::Fail("Parameter set too short");
    // Only pic_order_cnt_type 2 leaves the slice header with no order-count field after frame_num,
    // which is what SkippedPicture writes.
    if (poc != kPOCFromFrameNum || log2FrameNum > 12) return core::Fail("Parameter sets not supported");
    // max_num_ref_frames, the gaps flag, width and height in macroblocks minus one, and
    // frame_mbs_only_flag. Frames only, so slice headers have no field_pic_flag.
    if (!r.UE(skip) || !r.Flag(flag) || !r.UE(width) || !r.UE(height) || !r.Flag(frameMbsOnly))
      return core::Fail("Parameter set too short");
    if (!frameMbsOnly || width > 1024 || height > 1024) return core::Fail("Parameter sets not supported");
    p.Log2MaxFrameNum = int(log2FrameNum) + 4;
    // Example: 1280x720 gives 79 and 44, so 80*45=3600 macroblocks. A stored minus-4 value of 0
    // gives frame numbers 0..15.
    p.MacroblockCount = int((width + 1) * (height + 1));
  }
  {
    auto rbsp = unescape(ppsUnit.subspan(1));
    BitReader r(rbsp);
    uint32_t id = 0, skip = 0, groups = 0, refs = 0;
    int32_t sskip = 0;
    bool cabac = false, flag = false, weighted = false;
    if (!r.UE(id) || !r.UE(skip) || !r.Flag(cabac) || !r.Flag(flag) || !r.UE(groups))
      return core::Fail("Parameter set too short");
    // CAVLC is required because the skipped slice codes its skip run as ue(v). A single slice
    // group is required too.
    if (cabac || groups != 0) return core::Fail("Parameter sets not supported");
    // Reads both default reference counts, weighted_pred, the 2-bit bipred mode, three QP and
    // chroma offsets, then the three flags the slice header depends on.
    if (!r.UE(refs) || !r.UE(skip) || !r.Flag(weighted) || !r.Bits(2, skip) || !r.SE(sskip) || !r.SE(sskip) ||
        !r.SE(sskip) || !r.Flag(p.DeblockingControl) || !r.Flag(flag) || !r.Flag(p.RedundantPicCnt))
      return core::Fail("Parameter set too short");
    if (weighted) return core::Fail("Parameter sets not supported");
    p.PPSID = int(id);
    // A stored count of 0 means one active reference by default.
    p.OneReference = refs == 0;
  }
  return p;
}

std::optional<SliceInfo> ReadSlice(std::span<const uint8_t> nal, const SliceParams& params) {
  auto unit = unitOf(nal);
  if (unit.size() < 2) return std::nullopt;
  // Only the first 32 bytes are unescaped, which covers the header up to frame_num.
  auto rbsp = unescape(unit.subspan(1, std::min(unit.size() - 1, kSliceHeadLen)));
  auto h = readSliceHead(unit, rbsp, params);
  if (!h) return std::nullopt;
  return h->info;
}

core::Status SetFrameNum(capturing::NalUnit& nal, const SliceParams& params, int frameNum) {
  auto unit = unitOf(nal);
  if (unit.size() < 2) return core::Fail("Not a coded slice");
  if (frameNum < 0 || frameNum >= (1 << params.Log2MaxFrameNum))
    return core::Fail("Frame number out of range");
  // The whole unit is unescaped because the whole unit is stored again.
  auto rbsp = unescape(unit.subspan(1));
  auto h = readSliceHead(unit, rbsp, params);
  if (!h) return core::Fail("Not a coded slice");
  // frame_num has a fixed width, so overwriting it leaves every later field in place. Example:
  // width 4 and frameNum 5 write 0101.
  for (int i = 0; i < params.Log2MaxFrameNum; i++) {
    size_t at = h->frameNumPos + size_t(i);
    uint8_t bit = uint8_t(0x80 >> (at % 8));
    if ((frameNum >> (params.Log2MaxFrameNum - 1 - i)) & 1)
      rbsp[at / 8] |= bit;
    else
      rbsp[at / 8] &= uint8_t(~bit);
  }
  // Changed bits can create or break zero runs, so re-escaping may change the length. The caller
  // recounts the sizes.
  nal = store(unit[0], rbsp);
  return {};
}

capturing::NalUnit SkippedPicture(const SliceParams& params, int frameNum, int refIdc) {
  BitWriter w;
  // slice_header()
  w.UE(0);  // first_mb_in_slice
  // Slice type 5 means a P slice where every slice of the picture is P, so one slice covers it.
  w.UE(kSliceTypeP);
  w.UE(uint32_t(params.PPSID));
  w.Bits(params.Log2MaxFrameNum, uint32_t(frameNum));
  if (params.RedundantPicCnt) w.UE(0);
  // num_ref_idx_active_override_flag: one reference, said outright when the PPS defaults to more.
  if (params.OneReference) {
    w.Bits(1, 0);
  } else {
    w.Bits(1, 1);
    w.UE(0);
  }
  w.Bits(1, 0);                   // ref_pic_list_modification_flag_l0
  // A reference picture carries dec_ref_pic_marking; this non-IDR slice gives only the flag for
  // it.
  if (refIdc != 0) w.Bits(1, 0);  // adaptive_ref_pic_marking_mode_flag: the sliding window
  w.SE(0);                        // slice_qp_delta
  if (params.DeblockingControl) w.UE(kDeblockingOff);  // nothing to filter between skipped blocks
  // slice_data(): one run of skipped macroblocks covers the picture, and nothing follows it.
  w.UE(uint32_t(params.MacroblockCount));
  w.Trailing();
  // The forbidden bit stays 0, nal_ref_idc comes from the caller, and the type is a non-IDR slice.
  uint8_t header = uint8_t((refIdc & kRefIdcMask) << kRefIdcShift | kTypeSlice);
  return store(header, w.Bytes());
}

std::optional<int> RecoveryFrames(std::span<const uint8_t> nal) {
  auto unit = unitOf(nal);
  if (unit.size() < 2 || (unit[0] & kTypeMask) != kTypeSEI) return std::nullopt;
  auto rbsp = unescape(unit.subspan(1));
  size_t at = 0;
  // sei_message()s until the trailing bits: type and size each as a run of 0xFF plus a last byte.
  while (at < rbsp.size() && rbsp[at] != 0x80) {
    auto varLen = [&](size_t& v) {
      v = 0;
      while (at < rbsp.size() && rbsp[at] == 0xFF) v += rbsp[at++];
      if (at >= rbsp.size()) return false;
      v += rbsp[at++];
      return true;
    };
    size_t type = 0, size = 0;
    if (!varLen(type) || !varLen(size) || size > rbsp.size() - at) return std::nullopt;
    if (type == kPayloadRecoveryPoint) {
      BitReader r(std::span<const uint8_t>(rbsp).subspan(at, size));
      uint32_t frames = 0;
      // recovery_frame_cnt is the first field of a recovery point message.
      if (!r.UE(frames) || frames > (1u << 16)) return std::nullopt;
      return int(frames);
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace encoder
