/*
 * Implements the H.264 RTP payload format in both directions. SplitFUA cuts a NAL unit into FU-A
 * fragments that refer back into the unit, and FUA::Pack writes each fragment behind a fixed FU
 * indicator. ParsePacket sorts a received payload by its type field into single units, STAP
 * aggregates or FU fragments, as views into the caller's bytes. Has and String look at the result,
 * and TypeName turns type numbers into names. The profile helpers decode the three
 * profile-level-id bytes, either from SDP hex text or from the head of a sequence parameter set.
 */
#include "rtclib/rtp/h264/h264.h"

#include <fmt/format.h>

#include <cstring>

#include "core/bytes.h"
#include "rtclib/opt/pack.h"

namespace rtclib::rtp::h264 {

const core::Error ErrPayloadTooShort("payload too short");
const core::Error ErrUnsupportedUnit("unsupported unit type");
const core::Error ErrUnexpectedEOF("unexpected EOF", core::ErrorKind::Eof);
const core::Error ErrNotSPS("h264: not a sequence parameter set");

namespace {
// The low 5 bits of a NAL header or FU header hold the unit type, and bits 6..5 hold nal_ref_idc.
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kIDCShift = 5;
constexpr uint8_t kIDCMask = 0x03;
constexpr uint8_t kSTAPA = 24, kSTAPB = 25, kMTAP16 = 26, kMTAP24 = 27, kFUA = 28, kFUB = 29;
// FU indicator: forbidden bit 0, nal_ref_idc 3, type 28.
constexpr uint8_t kFUIndicator = 0x7C;
constexpr uint8_t kFUStart = 0x80;
constexpr uint8_t kFUEnd = 0x40;
// Both STAP unit sizes and decoding order numbers are 16-bit big-endian fields.
constexpr size_t kSizeField = 2;
constexpr size_t kDON = 2;
}  // namespace

std::vector<FUA> SplitFUA(std::span<const uint8_t> nal) {
  std::vector<FUA> out;
  if (nal.empty()) return out;
  uint8_t type = nal[0] & kTypeMask;
  // The reserve equals the loop's fragment count. A 2500-byte unit gives (2500 + 1199) / 1200 = 3.
  out.reserve((nal.size() + kFragmentSize - 1) / kFragmentSize);
  size_t at = 0;
  // The loop cuts whole 1200-byte slices while more than 1200 bytes remain. The rest always goes
  // out as the last fragment, with End set. For 2500 bytes: [0,1200) Start, [1200,2400), then
  // [2400,2500) End. A unit of at most 1200 bytes gives one fragment with both Start and End set.
  while (nal.size() - at > kFragmentSize) {
    bool first = at == 0;
    auto frag = nal.subspan(at, kFragmentSize);
    // The first slice drops the NAL header byte, because the FU header carries its type instead.
    // Its payload is therefore 1199 bytes.
    out.push_back({type, first, false, first ? frag.subspan(1) : frag});
    at += kFragmentSize;
  }
  bool first = at == 0;
  auto frag = nal.subspan(at);
  out.push_back({type, first, true, first ? frag.subspan(1) : frag});
  return out;
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | FU indicator  |   FU header   |                               |
// |F|NRI|  Type   |S|E|R|  Type   |         FU payload  ...       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void FUA::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  // Writes into the 2 + payload bytes that Grow adds after the old end of buf. Earlier contents
  // stay as they are.
  opt::Grow(buf, 2 + Payload.size());
  // NRI is always written as 3, whatever the fragmented unit's own nal_ref_idc was.
  buf[at] = kFUIndicator;
  buf[at + 1] = uint8_t((Start ? kFUStart : 0) | (End ? kFUEnd : 0) | (Type & kTypeMask));
  if (!Payload.empty()) std::memcpy(buf.data() + at + 2, Payload.data(), Payload.size());
}

namespace {
// STAP units from b: 16-bit size, then the unit. One or two trailing bytes end the list.
core::Status readSTAP(std::span<const uint8_t> b, Packet& p) {
  // Needs at least a size field and one byte. When one or two bytes are left, the loop stops
  // without an error. A size of 0 adds an empty unit.
  while (b.size() >= 3) {
    size_t n = core::U16(b);
    // A declared size that runs past the end fails the whole packet. For example, 00 05 followed
    // by only 3 bytes fails.
    if (b.size() < n + kSizeField) return core::Fail(ErrPayloadTooShort);
    p.STAP.push_back(b.subspan(kSizeField, n));
    b = b.subspan(kSizeField + n);
  }
  return {};
}
}  // namespace

// Payload header of every packet:
// +---------------+
// |0|1|2|3|4|5|6|7|
// |F|NRI|  Type   |
// +---------------+
core::Result<Packet> ParsePacket(std::span<const uint8_t> b) {
  if (b.empty()) return core::Fail(ErrPayloadTooShort);
  Packet p;
  p.IDC = (b[0] >> kIDCShift) & kIDCMask;
  p.Type = b[0] & kTypeMask;
  // Types 0 to 23 are single NAL units. Data keeps the whole payload, including the header byte.
  if (p.Type < kSTAPA) {
    p.Data = b;
    return p;
  }
  switch (p.Type) {
    case kSTAPA:
      if (auto st = readSTAP(b.subspan(1), p); !st) return core::Fail(st.error());
      return p;
    case kSTAPB:
      // STAP-B needs at least the header, the 2-byte DON and one more byte, so 4 bytes in all.
      if (b.size() - 1 < 3) return core::Fail(ErrPayloadTooShort);
      p.DON = core::U16(b.subspan(1));
      if (auto st = readSTAP(b.subspan(1 + kDON), p); !st) return core::Fail(st.error());
      return p;
    case kFUA:
      if (b.size() < 2) return core::Fail(ErrPayloadTooShort);
      p.FUHeader = b[1];
      // Keeps the S, E and R bits as a 3-bit value, so S is 4 and E is 2, matching FlagStart and
      // FlagEnd.
      p.Flags = b[1] >> 5;
      // A start fragment keeps its FU header in Data. Its low 5 bits are the unit type, so the
      // caller can use it in place of the original header byte.
      p.Data = (p.Flags & Packet::FlagStart) ? b.subspan(1) : b.subspan(2);
      return p;
    case kFUB:
      // FU indicator, FU header, then the 16-bit DON before the fragment (RFC 6184 5.8).
      if (b.size() < 2 + kDON) return core::Fail(ErrPayloadTooShort);
      p.FUHeader = b[1];
      p.Flags = b[1] >> 5;
      p.DON = core::U16(b.subspan(2));
      p.Data = b.subspan(2 + kDON);
      return p;
    default:  // MTAP16, MTAP24 and the reserved 30, 31
      return core::Fail(ErrUnsupportedUnit);
  }
}

// Tests each STAP unit's type, and an empty unit counts as type 0. It then tests the fragmented
// type for FU start fragments, and otherwise the packet's own type. So a STAP also tests 24 or 25,
// and a middle FU fragment tests only 28 or 29.
bool Packet::Has(const std::function<bool(uint8_t)>& test) const {
  for (auto u : STAP)
    if (test(u.empty() ? 0 : u[0] & kTypeMask)) return true;
  if ((Type == kFUA || Type == kFUB) && (Flags & FlagStart)) return test(FUHeader & kTypeMask);
  return test(Type);
}

std::string Packet::String() const {
  std::string out = fmt::format("H264 [IDC={} Type={}]", IDC, TypeName(Type));
  for (auto u : STAP) out += fmt::format(" {}[{}]", TypeName(u.empty() ? 0 : u[0]), u.size());
  // For an FU, the log form shows fragments as a run: a start gives "IDR[1199...", a middle gives
  // "+1200", and the end gives "+100]".
  if (Type != kFUA && Type != kFUB) {
    if (!Data.empty()) out += fmt::format(" [{}]", Data.size());
  } else if (Flags & FlagStart) {
    out += fmt::format(" {}[{}...", TypeName(FUHeader & kTypeMask), Data.size());
  } else if (Flags & FlagEnd) {
    out += fmt::format(" +{}]", Data.size());
  } else {
    out += fmt::format(" +{}", Data.size());
  }
  return out;
}

std::string TypeName(uint8_t type) {
  // Masks the type itself, so a whole NAL header byte can be passed in, as String does with u[0].
  switch (type & kTypeMask) {
    case 0:
      return "-";
    case 1:
      return "non-IDR";
    case 5:
      return "IDR";
    case 6:
      return "SEI";
    case 7:
      return "SPS";
    case 8:
      return "PPS";
    case 9:
      return "AUD";
    case kSTAPA:
      return "STAP-A";
    case kSTAPB:
      return "STAP-B";
    case kMTAP16:
      return "MTAP16";
    case kMTAP24:
      return "MTAP24";
    case kFUA:
      return "FU-A";
    case kFUB:
      return "FU-B";
    default:
      return std::to_string(type & kTypeMask);
  }
}

std::string ProfileName(uint8_t id) {
  switch (id) {
    case 66:
      return "baseline";
    case 77:
      return "main";
    case 88:
      return "extended";
    case 100:
      return "high";
    default:
      return fmt::format("{:02x}", id);
  }
}

std::string Profile::String() const {
  // Level is level_idc times ten: ID 66 with Level 31 gives "baseline3.1".
  return fmt::format("{}{}.{}", ProfileName(ID), Level / 10, Level % 10);
}

std::string Profile::Hex() const {
  return fmt::format("{:02x}{:02x}{:02x}", ID, Flags, Level);
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

core::Result<Profile> ParseProfileLevelID(std::string_view hex) {
  std::vector<uint8_t> b;
  // Each character is checked before pairing, so a bad digit anywhere is reported before an odd
  // length. A byte is built at each odd index: "42e01f" gives 0x42, 0xe0, 0x1f.
  for (size_t i = 0; i < hex.size(); i++) {
    if (hexDigit(hex[i]) < 0)
      return core::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", uint8_t(hex[i]), hex[i]));
    if (i % 2 == 1) b.push_back(uint8_t(hexDigit(hex[i - 1]) << 4 | hexDigit(hex[i])));
  }
  if (hex.size() % 2 == 1) return core::Fail("encoding/hex: odd length hex string");
  // Fewer than three bytes fails, but bytes after the third are ignored.
  if (b.size() < 3) return core::Fail(ErrUnexpectedEOF);
  return Profile{b[0], b[1], b[2]};
}

// The head of a sequence parameter set (ITU-T H.264 7.3.2.1.1):
//
//   0               1               2               3
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |F|NRI|  Type=7 |  profile_idc  |c0 c1 c2 c3 c4 c5 0 0|level_idc|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The three bytes after the NAL header are the profile-level-id of RFC 6184 section 8.1. No
// emulation prevention byte can sit among them: profile_idc is never zero.
core::Result<Profile> ProfileOfSPS(std::span<const uint8_t> sps) {
  constexpr size_t kProfileAt = 1, kFlagsAt = 2, kLevelAt = 3, kHeadLen = 4;
  constexpr uint8_t kForbidden = 0x80, kSPS = 7;
  // Rejects a header with the forbidden bit set, a type other than 7, or a profile_idc of 0.
  if (sps.size() < kHeadLen || (sps[0] & kForbidden) != 0 || (sps[0] & kTypeMask) != kSPS ||
      sps[kProfileAt] == 0)
    return core::Fail(ErrNotSPS);
  return Profile{sps[kProfileAt], sps[kFlagsAt], sps[kLevelAt]};
}

}  // namespace rtclib::rtp::h264
