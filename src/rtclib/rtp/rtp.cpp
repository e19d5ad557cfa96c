/*
 * Parses, packs and copies RTP data packets and tells RTP from RTCP datagrams. ParseRTP reads the
 * fixed 12-byte head, the CSRC list and an optional header extension, leaving Ext and Payload as
 * spans into the datagram. The cipher overload parses first and then lets the stream cipher
 * authenticate and decrypt the same bytes in place. WriteHead and Pack rebuild the wire form from
 * the fields, capping CSRCs at 15 and truncating Seq to 16 bits, with HeadLen giving the size they
 * write. Own copies the referenced bytes into shared storage.
 */
#include "rtclib/rtp/rtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "rtclib/opt/pack.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/srtp.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// |                             ....                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      defined by profile       |           length              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                        header extension                       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
namespace {
constexpr size_t kHeadLen = 12;
constexpr size_t kSeqOffset = 2;
constexpr size_t kTimeOffset = 4;
constexpr size_t kSSRCOffset = 8;
constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtBit = 0x10;
constexpr uint8_t kCCMask = 0x0F;
constexpr uint8_t kMarkBit = 0x80;
constexpr uint8_t kTypeMask = 0x7F;
// The CC field has 4 bits.
constexpr size_t kMaxCSRC = 15;
constexpr size_t kExtHeadLen = 4;
constexpr size_t kExtLenOffset = 2;

// Second-byte range that IsRTCP treats as an RTCP packet type.
constexpr size_t kRTCPMinLen = 8;
constexpr uint8_t kRTCPTypeFirst = 192;
constexpr uint8_t kRTCPTypeLast = 223;
}  // namespace

core::Result<RTP> ParseRTP(std::span<const uint8_t> b) {
  if (b.size() < kHeadLen) return core::Fail(ErrMessageTooShort);
  RTP p;
  p.Padding = b[0] & kPaddingBit;
  p.Mark = b[1] & kMarkBit;
  p.Type = b[1] & kTypeMask;
  p.Seq = core::U16(b.subspan(kSeqOffset));
  p.Time = core::U32(b.subspan(kTimeOffset));
  p.SSRC = core::U32(b.subspan(kSSRCOffset));
  p.Raw = b;
  auto rest = b.subspan(kHeadLen);
  // CC gives the number of 4-byte CSRC entries after the fixed head; a datagram too short for them
  // is refused.
  size_t cc = b[0] & kCCMask;
  if (rest.size() < 4 * cc) return core::Fail(ErrBadRTPPacket);
  p.CSRC.reserve(cc);
  for (size_t i = 0; i < cc; i++) p.CSRC.push_back(core::U32(rest.subspan(4 * i)));
  rest = rest.subspan(4 * cc);
  if (b[0] & kExtBit) {
    if (rest.size() < kExtHeadLen) return core::Fail(ErrBadRTPPacket);
    // The extension length counts 32-bit words after its 4-byte head, so a length of 2 gives a
    // 12-byte Ext including that head.
    size_t r = kExtHeadLen + 4 * size_t(core::U16(rest.subspan(kExtLenOffset)));
    if (rest.size() < r) return core::Fail(ErrBadRTPPacket);
    p.Ext = rest.first(r);
    rest = rest.subspan(r);
  }
  // Payload keeps any padding bytes; only the Padding flag is recorded.
  p.Payload = rest;
  return p;
}

core::Result<RTP> ParseRTP(std::span<uint8_t> datagram, StreamCipher* cipher) {
  // The spans refer into datagram, so after DecryptRTP rewrites it in place they see the decrypted
  // bytes.
  auto p = ParseRTP(std::span<const uint8_t>(datagram));
  if (!p || cipher == nullptr) return p;
  if (auto st = cipher->DecryptRTP(*p, datagram); !st) return core::Fail(st.error());
  return p;
}

size_t RTP::HeadLen() const {
  // Must match what WriteHead writes, since Pack sizes the buffer from Len().
  return kHeadLen + 4 * std::min(CSRC.size(), kMaxCSRC) + Ext.size();
}

std::span<uint8_t> RTP::WriteHead(std::span<uint8_t> a) const {
  size_t cc = std::min(CSRC.size(), kMaxCSRC);
  // cc is at most 15, so it fits the low 4 bits beside V, P and X.
  a[0] = uint8_t(kVersion2 | (Padding ? kPaddingBit : 0) | (Ext.empty() ? 0 : kExtBit) | cc);
  a[1] = uint8_t((Type & kTypeMask) | (Mark ? kMarkBit : 0));
  // Only the low 16 bits of Seq go on the wire; any rollover part is dropped.
  core::PutU16(a.subspan(kSeqOffset), uint16_t(Seq));
  core::PutU32(a.subspan(kTimeOffset), Time);
  core::PutU32(a.subspan(kSSRCOffset), SSRC);
  auto rest = a.subspan(kHeadLen);
  for (size_t i = 0; i < cc; i++) core::PutU32(rest.subspan(4 * i), CSRC[i]);
  rest = rest.subspan(4 * cc);
  if (!Ext.empty()) {
    // Ext is copied with its own head; a 12-byte Ext gets length 2, and one shorter than 4 bytes
    // is copied without touching a length field.
    std::memcpy(rest.data(), Ext.data(), Ext.size());
    // The length always matches the bytes actually carried.
    if (Ext.size() >= kExtHeadLen) core::PutU16(rest.subspan(kExtLenOffset), uint16_t((Ext.size() - 4) / 4));
    rest = rest.subspan(Ext.size());
  }
  return rest;
}

void RTP::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  opt::Grow(buf, Len());
  // The span into buf is taken only after the Grow call, and Len() must equal what WriteHead and
  // the payload copy fill.
  auto rest = WriteHead(std::span<uint8_t>(buf).subspan(at));
  if (!Payload.empty()) std::memcpy(rest.data(), Payload.data(), Payload.size());
}

RTP RTP::Own() const {
  RTP p = *this;
  // A packet that already holds its bytes is copied and shares the same Held storage.
  if (Held) return p;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->reserve(Ext.size() + Payload.size());
  bytes->insert(bytes->end(), Ext.begin(), Ext.end());
  bytes->insert(bytes->end(), Payload.begin(), Payload.end());
  // Ext and Payload sit back to back in one vector: a 4-byte Ext and a 100-byte Payload give 104
  // bytes with Payload at offset 4.
  std::span<const uint8_t> all(*bytes);
  p.Ext = all.first(Ext.size());
  p.Payload = all.subspan(Ext.size());
  // Raw is cleared because it still points at the buffer the copy must outlive.
  p.Raw = {};
  p.Held = std::move(bytes);
  return p;
}

std::string RTP::String() const {
  return fmt::format("RTP [{}PT={} SSRC={} Seq={} Time={} Len={}]", Mark ? "Mark " : "", Type, SSRC, Seq,
                     Time, Payload.size());
}

bool IsRTCP(std::span<const uint8_t> b) {
  // Byte 1 is read as the RTCP packet type; in RTP it holds the marker bit and payload type.
  return b.size() >= kRTCPMinLen && b[1] >= kRTCPTypeFirst && b[1] <= kRTCPTypeLast;
}

core::Result<uint32_t> SSRC(std::span<const uint8_t> b) {
  // RTCP carries the sender SSRC at offset 4 and RTP at offset 8; IsRTCP has already ensured 8
  // bytes for the first case.
  if (IsRTCP(b)) return core::U32(b.subspan(4));
  if (b.size() < kHeadLen) return core::Fail(ErrMessageTooShort);
  return core::U32(b.subspan(kSSRCOffset));
}

}  // namespace rtclib::rtp
