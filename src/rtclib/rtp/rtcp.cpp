/*
 * Parses and packs RTCP packets and compound datagrams. ParseRTCP reads the 8-byte head of the
 * first packet and leaves Payload running to the end of the datagram. After optional in-place
 * SRTCP decryption, it cuts the trailing padding off. ParseMessage picks the body parser by type
 * and format. For SR and RR it also calls ParseCompound, which splits the packets behind the first
 * into Compound and cuts Payload to Length. Pack writes head, body and padding and then packs
 * Compound in order behind them.
 */
#include "rtclib/rtp/rtcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/bytes.h"
#include "rtclib/rtp/errors.h"
#include "rtclib/rtp/srtp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  count  |      PT       |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         SSRC of sender                        |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                      body (length * 4 - 4 bytes)              |
namespace {
constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
// Low 5 bits of byte 0: the report count, or the feedback format for types 205 and 206.
constexpr uint8_t kCountMask = 0x1F;
constexpr size_t kTypeOffset = 1;
constexpr size_t kLengthOffset = 2;
constexpr size_t kSSRCOffset = 4;
}  // namespace

namespace {
void cutPadding(RTCP& p);

core::Result<RTCP> parseHead(std::span<const uint8_t> b) {
  if (b.size() < RTCP::kHeadLen) return core::Fail(ErrMessageTooShort);
  size_t words = core::U16(b.subspan(kLengthOffset));
  // The length field counts the packet's 32-bit words minus one, so words=2 means a 12-byte packet
  // with Length 4; zero is refused, and the datagram must hold the whole first packet.
  if (words == 0 || b.size() < 4 * (words + 1)) return core::Fail(ErrMessageTooShort);
  RTCP p;
  p.Flags = b[0] & kCountMask;
  p.Type = b[kTypeOffset];
  p.Length = int(4 * words) - 4;
  p.SSRC = core::U32(b.subspan(kSSRCOffset));
  // Payload is not cut to Length here, so ParseCompound can still reach the packets behind this
  // one.
  p.Payload = b.subspan(RTCP::kHeadLen);
  p.Raw = b;
  return p;
}

void cutPadding(RTCP& p) {
  // The padding count is the last byte of Payload, which is the datagram's last byte; a count
  // larger than Payload is ignored and nothing is cut.
  if ((p.Raw[0] & kPaddingBit) && !p.Payload.empty()) {
    size_t n = p.Payload.back();
    if (n <= p.Payload.size()) {
      p.Payload = p.Payload.first(p.Payload.size() - n);
      p.Padding = uint8_t(n);
    }
  }
}
}  // namespace

core::Result<RTCP> ParseRTCP(std::span<const uint8_t> b) {
  auto p = parseHead(b);
  if (p) cutPadding(*p);
  return p;
}

core::Result<RTCP> ParseRTCP(std::span<uint8_t> datagram, StreamCipher* cipher) {
  auto p = parseHead(datagram);
  if (!p) return p;
  if (cipher != nullptr) {
    if (auto st = cipher->DecryptRTCP(*p, datagram); !st) return core::Fail(st.error());
  }
  // Padding is cut only after decryption, since the count byte must be read as plaintext; the head
  // is parsed first so the cipher gets the record.
  cutPadding(*p);
  return p;
}

std::span<const uint8_t> RTCP::Body() const {
  // Length is clamped at zero, and Payload may be shorter than Length after padding was cut, so
  // the smaller size wins.
  return Payload.first(std::min(Payload.size(), size_t(std::max(Length, 0))));
}

void RTCP::WriteHead(std::span<uint8_t> a, size_t length) const {
  a[0] = uint8_t(kVersion2 | (Flags & kCountMask));
  a[kTypeOffset] = Type;
  // Turns body bytes back into the word count: a 12-byte body gives 4.
  core::PutU16(a.subspan(kLengthOffset), uint16_t(length / 4 + 1));
  core::PutU32(a.subspan(kSSRCOffset), SSRC);
}

void RTCP::Pack(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  if (PayloadFunc) {
    opt::Grow(buf, kHeadLen);
    PayloadFunc(buf);
    // The head is written only after PayloadFunc has appended, since the body length is known only
    // then and the span must be taken from buf's final storage.
    WriteHead(std::span<uint8_t>(buf).subspan(at), buf.size() - at - kHeadLen);
  } else {
    opt::Grow(buf, kHeadLen + Payload.size() + Padding);
    // The length field comes from Length, not Payload.size(), so for a parsed record it still
    // covers the padding written below.
    WriteHead(std::span<uint8_t>(buf).subspan(at), size_t(std::max(Length, 0)));
    if (!Payload.empty()) std::memcpy(buf.data() + at + kHeadLen, Payload.data(), Payload.size());
    if (Padding > 0) {
      buf[at] |= kPaddingBit;
      // Padding-1 zeros, then the count as the packet's last byte.
      std::memset(buf.data() + at + kHeadLen + Payload.size(), 0, Padding - 1);
      buf.back() = Padding;
    }
  }
  PackCompound(Compound, buf);
}

void PackCompound(std::span<const RTCP> packets, std::vector<uint8_t>& buf) {
  for (const auto& p : packets) p.Pack(buf);
}

core::Status RTCP::ParseCompound() {
  size_t len = size_t(std::max(Length, 0));
  // A lone packet's length counts the padding that parsing cut off.
  if (Payload.size() == len || Payload.size() + Padding == len) return {};
  // A Length beyond Payload means the first packet is truncated.
  if (Payload.size() < len) return core::Fail(ErrMessageTooShort);
  auto rest = Payload.subspan(len);
  while (!rest.empty()) {
    auto p = ParseRTCP(rest);
    if (!p) return core::Fail(p.error());
    // Each following packet is parsed alone and cut to its own body; parseHead already checked
    // that rest holds kHeadLen + Length bytes, so the subspan below stays in range.
    p->Payload = p->Body();
    size_t next = kHeadLen + size_t(p->Length);
    Compound.push_back(std::move(*p));
    rest = rest.subspan(next);
  }
  Payload = Payload.first(len);
  return {};
}

std::optional<Message> RTCP::ParseMessage(core::Status& err) {
  err = {};
  // Turns a failed Result into nullopt with err set.
  auto take = [&](auto r) -> std::optional<Message> {
    if (!r) {
      err = core::Fail(r.error());
      return std::nullopt;
    }
    return Message(std::move(*r));
  };
  uint8_t format = Flags & kCountMask;
  switch (Type) {
    case TypeSR: {
      auto sr = ParseSRBody(Payload, Length, format);
      // Only SR and RR split the compound; a failure there comes back in err beside the whole
      // report.
      if (!sr) return take(std::move(sr));
      err = ParseCompound();
      return Message(std::move(*sr));
    }
    case TypeRR: {
      auto rr = ParseRRBody(Payload, Length, format);
      if (!rr) return take(std::move(rr));
      err = ParseCompound();
      return Message(std::move(*rr));
    }
    case TypeSDES:
      return take(ParseSDES());
    case TypeBYE:
      return Message(BYE{});
    case TypeRTPFB:
      if (format == FormatNACK) return take(ParseNACK());
      if (format == FormatTMMBR) return take(ParseTMMBR());
      if (format == FormatTWCC) return take(ParseTWCC());
      // A known type with an unknown format falls through to the error below, which names the
      // format; an unknown type reports format 0.
      break;
    case TypePSFB:
      if (format == FormatPLI) return take(ParsePLI());
      if (format == FormatFIR) return take(ParseFIR());
      if (format == FormatREMB) return take(ParseREMB());
      break;
    default:
      err = core::Fail(ErrUnknownPayloadType(Type, 0));
      return std::nullopt;
  }
  err = core::Fail(ErrUnknownPayloadType(Type, format));
  return std::nullopt;
}

std::string RTCP::String() const {
  // Works on a copy, so the compound split done by ParseMessage leaves this record unchanged.
  RTCP c = *this;
  std::vector<uint8_t> body;
  if (PayloadFunc) {
    PayloadFunc(body);
    c.Length = int(body.size());
    // The copy's Payload points into the local vector, which lives until the end of this call.
    c.Payload = body;
    c.PayloadFunc = nullptr;
  }
  std::string out = fmt::format("RTCP [SSRC={} Len={}]", c.SSRC, c.Payload.size());
  if (c.Seq != 0) out += fmt::format("[Seq={}]", c.Seq);
  core::Status err;
  auto m = c.ParseMessage(err);
  if (m) out.append(" ").append(MessageString(*m));
  if (!err) out.append(" ").append(err.error().Text());
  if (!c.Compound.empty()) out.append(" ").append(FormatList(c.Compound));
  return out;
}

core::Status PackMessage(const Message& m, std::vector<uint8_t>& buf) {
  return std::visit(
      [&](const auto& v) -> core::Status {
        // A Pack that returns void counts as always succeeding; otherwise its Status is passed on.
        if constexpr (std::is_void_v<decltype(v.Pack(buf))>) {
          v.Pack(buf);
          return {};
        } else {
          return v.Pack(buf);
        }
      },
      m);
}

std::string MessageString(const Message& m) {
  return std::visit([](const auto& v) { return v.String(); }, m);
}

}  // namespace rtclib::rtp
