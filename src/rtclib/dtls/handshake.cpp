/*
 * Parses and builds DTLS 1.2 handshake messages. It splits a record payload into fragments with
 * checked header fields, frames whole messages for sending, decodes ClientHello, Certificate and
 * CertificateVerify bodies, and serialises ServerHello, Certificate and CertificateRequest bodies;
 * String forms exist for debugging. Parsed messages hold spans into the caller's buffer, so that
 * buffer must outlive them. The body parsers rest on Reader: once a read would pass the end, it
 * clears ok and every later read yields nothing, so a parser can read several fields and check ok
 * once.
 */
#include "rtclib/dtls/handshake.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/bytes.h"
#include "rtclib/dtls/errors.h"
#include "rtclib/dtls/record.h"

namespace rtclib::dtls {

namespace {

// These are the offsets of the length, message_seq, fragment_offset and fragment_length fields in
// the 12-byte header; the type byte is at 0.
constexpr size_t kLengthOffset = 1;
constexpr size_t kMessageSeqOffset = 4;
constexpr size_t kFragmentOffsetOffset = 6;
constexpr size_t kFragmentLengthOffset = 9;

// ClientHello layout (RFC 6347 section 4.2.1).
constexpr size_t kHelloMinLen = 42;
// The random follows the 2-byte version, so the session_id length byte sits at 2 + 32 = 34.
constexpr size_t kHelloRandomOffset = 2;
constexpr size_t kHelloSessionIDOffset = 34;
constexpr size_t kMaxSessionIDLen = 32;

// Each element is written in hex and separated by spaces, so {0xC009, 0x00FF} gives "[c009 ff]".
std::string hexList(std::span<const uint16_t> v) {
  return fmt::format("[{:x}]", fmt::join(v, " "));
}

std::string hexBlobs(const std::vector<std::vector<uint8_t>>& v) {
  std::vector<std::string> parts;
  for (const auto& b : v) parts.push_back(hexString(b));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// A reader that refuses to go past the end.
struct Reader {
  std::span<const uint8_t> b;
  // ok only ever goes from true to false, and has() then fails for every size, including zero.
  bool ok = true;

  bool has(size_t n) const { return ok && b.size() >= n; }
  std::span<const uint8_t> take(size_t n) {
    if (!has(n)) {
      ok = false;
      return {};
    }
    auto v = b.first(n);
    b = b.subspan(n);
    return v;
  }
  uint32_t u8() {
    auto v = take(1);
    // A failed read returns 0, so a call like take(r.u8()) past the end takes nothing and leaves
    // ok false for the later check.
    return ok ? v[0] : 0;
  }
  uint32_t u16() {
    auto v = take(2);
    return ok ? core::U16(v) : 0;
  }
  uint32_t u24() {
    auto v = take(3);
    return ok ? core::U24(v) : 0;
  }
};

}  // namespace

// Each byte gives two characters, high nibble first, so 0xA5 gives "a5".
std::string hexString(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  for (auto c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

namespace {

// One fragment at the start of b; the bytes behind it are left to the caller.
core::Result<handshakeMessage> parseFragment(std::span<const uint8_t> b) {
  if (b.size() < kHandshakeHeaderLen)
    return core::Fail(ErrIncorrectMessageLength(b.size(), kHandshakeHeaderLen));
  size_t length = core::U24(b.subspan(kLengthOffset));
  size_t offset = core::U24(b.subspan(kFragmentOffsetOffset));
  size_t fragLen = core::U24(b.subspan(kFragmentLengthOffset));
  size_t present = b.size() - kHandshakeHeaderLen;
  // The body is capped at kMaxHandshakeLen, and the fragment must fit in the bytes present; the
  // error reports whichever of the two was exceeded.
  if (length > kMaxHandshakeLen || fragLen > present)
    return core::Fail(ErrIncorrectMessageLength(present, length > kMaxHandshakeLen ? length : fragLen));
  // offset is checked against length first so that length - offset cannot wrap: with length 100,
  // offset 90 and fragLen 20, the check fails because 20 > 10.
  if (offset > length || fragLen > length - offset) return core::Fail(ErrIncorrectFragment);
  handshakeMessage m;
  m.Type = b[0];
  m.Length = uint32_t(length);
  m.MessageSeq = core::U16(b.subspan(kMessageSeqOffset));
  m.FragmentOffset = uint32_t(offset);
  m.Payload = b.subspan(kHandshakeHeaderLen, fragLen);
  // Raw ends at the fragment, so callers step past it to reach the next fragment.
  m.Raw = b.first(kHandshakeHeaderLen + fragLen);
  return m;
}

}  // namespace

core::Result<handshakeMessage> parseHandshake(std::span<const uint8_t> b) {
  auto m = parseFragment(b);
  if (!m) return m;
  // Nothing may follow the fragment: a 17-byte buffer whose fragment_length is 3 fails and reports
  // 5 bytes present against 3.
  if (m->Raw.size() != b.size())
    return core::Fail(ErrIncorrectMessageLength(b.size() - kHandshakeHeaderLen, m->Payload.size()));
  return m;
}

core::Result<std::vector<handshakeMessage>> parseHandshakeFragments(std::span<const uint8_t> b) {
  std::vector<handshakeMessage> out;
  // The do-while hands even an empty payload to parseFragment, which fails the header check, so a
  // record with no fragments is an error.
  do {
    auto m = parseFragment(b);
    if (!m) return core::Fail(m.error());
    b = b.subspan(m->Raw.size());
    out.push_back(*m);
  } while (!b.empty());
  return out;
}

std::vector<uint8_t> frameHandshake(uint8_t type, uint16_t messageSeq, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(kHandshakeHeaderLen + body.size());
  core::AppendU8(out, type);
  core::AppendU24(out, uint32_t(body.size()));
  core::AppendU16(out, messageSeq);
  // Offset 0 and a fragment_length equal to length make the message whole, the form the transcript
  // is hashed in.
  core::AppendU24(out, 0);
  core::AppendU24(out, uint32_t(body.size()));
  core::AppendBytes(out, body);
  static_assert(kFragmentLengthOffset + 3 == kHandshakeHeaderLen && kFragmentOffsetOffset == 6);
  return out;
}

std::optional<clientHelloMsg> handshakeMessage::ParseClientHello() const {
  auto m = dtls::ParseClientHello(Payload);
  // Raw is replaced with the span of the framed handshake message, so the result carries the
  // header as well as the body.
  if (m) m->Raw = Raw;
  return m;
}

std::optional<clientHelloMsg> ParseClientHello(std::span<const uint8_t> body) {
  if (body.size() < kHelloMinLen) return std::nullopt;
  clientHelloMsg m;
  m.Raw = body;
  m.Vers = core::U16(body);
  m.Random = body.subspan(kHelloRandomOffset, 32);
  Reader r{body.subspan(kHelloSessionIDOffset)};
  size_t sidLen = r.u8();
  // A session_id is at most 32 bytes long; a larger length byte rejects the hello.
  if (sidLen > kMaxSessionIDLen) return std::nullopt;
  m.SessionID = r.take(sidLen);
  if (!r.has(2)) return std::nullopt;
  m.Cookie = r.take(r.u8());
  size_t suitesLen = r.u16();
  // Cipher suites are 2 bytes each, so an odd list length is malformed.
  if (!r.ok || suitesLen % 2 != 0) return std::nullopt;
  Reader suites{r.take(suitesLen)};
  while (r.ok && suites.has(2)) m.CipherSuites.push_back(uint16_t(suites.u16()));
  m.CompressionMethods = r.take(r.u8());
  // Without extensions there is no use_srtp, so no agreement is possible.
  if (!r.has(1)) return std::nullopt;
  // The extensions block must fill exactly what is left of the body.
  size_t extLen = r.u16();
  if (!r.ok || extLen != r.b.size()) return std::nullopt;
  while (r.ok && !r.b.empty()) {
    uint32_t type = r.u16();
    // Each extension's data gets its own Reader, so a malformed inner list cannot read into the
    // next extension.
    Reader data{r.take(r.u16())};
    if (!r.ok) return std::nullopt;
    if (type == kExtUseSRTP) {
      if (!data.has(2)) return std::nullopt;
      size_t listLen = data.u16();
      // The profile list may be shorter than the data, because the MKI follows it and is ignored
      // here. supported_groups, by contrast, must fill its data exactly.
      if (listLen % 2 != 0 || listLen > data.b.size()) return std::nullopt;
      Reader list{data.take(listLen)};
      while (list.has(2)) m.ProtectionProfiles.push_back(uint16_t(list.u16()));
    } else if (type == kExtSupportedGroups) {
      if (!data.has(2)) return std::nullopt;
      size_t listLen = data.u16();
      if (listLen % 2 != 0 || listLen != data.b.size()) return std::nullopt;
      // emplace resets the list: a repeated supported_groups keeps only the last one, and an empty
      // list still counts as present, unlike an absent one.
      m.SupportedGroups.emplace();
      while (data.has(2)) m.SupportedGroups->push_back(uint16_t(data.u16()));
    } else if (type == kExtRenegotiationInfo) {
      // A first handshake carries an empty renegotiated_connection (RFC 5746 section 3.6).
      if (data.b.size() != 1 || data.b[0] != 0) return std::nullopt;
      m.SecureRenegotiation = true;
    }
  }
  if (!r.ok) return std::nullopt;
  // The signalling suite in the cipher list counts the same as the extension.
  if (containsCipherSuite(m.CipherSuites, kEmptyRenegotiationInfoSCSV)) m.SecureRenegotiation = true;
  return m;
}

// This is a linear search; the lists come from one ClientHello.
bool containsCipherSuite(std::span<const uint16_t> list, uint16_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool containsProtectionProfile(std::span<const uint16_t> list, uint16_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string clientHelloMsg::String() const {
  return fmt::format(
      "clientHelloMsg: [vers={} random={} sessionId={} cookie={} cipherSuites={} compressionMethods={} "
      "protectionProfiles={}]",
      versionName(Vers), hexString(Random), hexString(SessionID), hexString(Cookie), hexList(CipherSuites),
      hexString(CompressionMethods), hexList(ProtectionProfiles));
}

std::string handshakeMessage::String() const {
  auto body = hexString(Payload);
  switch (Type) {
    case kHelloRequest:
      return fmt::format("helloRequest: [{}]", body);
    case kClientHello: {
      // The body is parsed again on each call; a malformed hello gives a fixed text instead of an
      // error.
      auto m = ParseClientHello();
      return m ? m->String() : "error parse ClientHello";
    }
    case kServerHello:
      return fmt::format("serverHello: [{}]", body);
    case kHelloVerifyRequest:
      return fmt::format("helloVerifyRequest: [{}]", body);
    case kNewSessionTicket:
      return fmt::format("newSessionTicket: [{}]", body);
    case kCertificate:
      return fmt::format("certificate: [{}]", body);
    case kServerKeyExchange:
      return fmt::format("serverKeyExchange: [{}]", body);
    case kCertificateRequest:
      return fmt::format("certificateRequest: [{}]", body);
    case kServerHelloDone:
      return fmt::format("serverHelloDone: [{}]", body);
    case kCertificateVerify:
      return fmt::format("certificateVerify: [{}]", body);
    case kClientKeyExchange:
      return fmt::format("clientKeyExchangeMsg: [ciphertext={}", body);
    case kFinished:
      return fmt::format("finishedMsg: [verifyData={}]", body);
    default:
      return fmt::format("unknown handshake type({})", Type);
  }
}

std::vector<uint8_t> serverHelloMsg::marshal() const {
  std::vector<uint8_t> out;
  core::AppendU16(out, Vers);
  core::AppendBytes(out, Random);
  core::AppendU8(out, uint8_t(SessionID.size()));
  core::AppendBytes(out, SessionID);
  core::AppendU16(out, CipherSuite);
  core::AppendU8(out, CompressionMethod);
  // The extensions are built on a copy, so UseSRTPExt itself is left unchanged. renegotiation_info
  // is appended after use_srtp as type 0xFF01, length 1, and a zero byte.
  std::vector<uint8_t> ext = UseSRTPExt;
  if (SecureRenegotiation) {
    core::AppendU16(ext, kExtRenegotiationInfo);
    core::AppendU16(ext, 1);
    core::AppendU8(ext, 0);
  }
  // The extensions length prefix is written even when there are no extensions.
  core::AppendU16(out, uint16_t(ext.size()));
  core::AppendBytes(out, ext);
  return out;
}

std::string serverHelloMsg::String() const {
  return fmt::format(
      "serverHelloMsg: [vers={} random={} sessionId={} cipherSuite={:x} compressionMethod={:x} "
      "useSRTPExt={}]",
      versionName(Vers), hexString(Random), hexString(SessionID), CipherSuite, CompressionMethod,
      hexString(UseSRTPExt));
}

// Each DER certificate gets a 24-bit length, and the whole list gets another: one 300-byte
// certificate marshals to a 303 prefix, a 300 prefix and the 300 bytes.
std::vector<uint8_t> certificateMsg::marshal() const {
  std::vector<uint8_t> list;
  for (const auto& c : Certificates) {
    core::AppendU24(list, uint32_t(c.size()));
    core::AppendBytes(list, c);
  }
  std::vector<uint8_t> out;
  core::AppendU24(out, uint32_t(list.size()));
  core::AppendBytes(out, list);
  return out;
}

std::string certificateMsg::String() const {
  return fmt::format("certificateMsg: [certificates={}]", hexBlobs(Certificates));
}

core::Result<certificateMsg> parseCertificate(std::span<const uint8_t> body) {
  Reader r{body};
  size_t listLen = r.u24();
  // The declared list length must match the rest of the body exactly.
  if (!r.ok || listLen != r.b.size()) return core::Fail(ErrIncorrectCertificate);
  certificateMsg m;
  while (r.ok && !r.b.empty()) {
    auto c = r.take(r.u24());
    // A zero-length certificate entry rejects the whole message.
    if (!r.ok || c.empty()) return core::Fail(ErrIncorrectCertificate);
    m.Certificates.emplace_back(c.begin(), c.end());
  }
  return m;
}

// With the defaults the body is 02 40 01, 00 04, 04 01 04 03, 00 00: the types with a count byte,
// the algorithms with a byte length of twice their count, and an empty list of authorities.
std::vector<uint8_t> certificateRequestMsg::marshal() const {
  std::vector<uint8_t> out;
  core::AppendU8(out, uint8_t(CertificateTypes.size()));
  core::AppendBytes(out, CertificateTypes);
  core::AppendU16(out, uint16_t(2 * SupportedSignatureAlgorithms.size()));
  for (auto a : SupportedSignatureAlgorithms) core::AppendU16(out, a);
  std::vector<uint8_t> cas;
  for (const auto& ca : CertificateAuthorities) {
    core::AppendU16(cas, uint16_t(ca.size()));
    core::AppendBytes(cas, ca);
  }
  core::AppendU16(out, uint16_t(cas.size()));
  core::AppendBytes(out, cas);
  return out;
}

std::string certificateRequestMsg::String() const {
  return fmt::format(
      "certificateRequestMsg: [certificateTypes={} supportedSignatureAlgorithms={} "
      "certificateAuthorities={}]",
      hexString(CertificateTypes), hexList(SupportedSignatureAlgorithms), hexBlobs(CertificateAuthorities));
}

core::Result<certificateVerifyMsg> parseCertificateVerify(std::span<const uint8_t> body) {
  Reader r{body};
  certificateVerifyMsg m;
  m.Algorithm = uint16_t(r.u16());
  // Signature is a span into body; no bytes may follow it.
  m.Signature = r.take(r.u16());
  if (!r.ok || !r.b.empty()) return core::Fail(ErrIncorrectCertificateVerify);
  return m;
}

}  // namespace rtclib::dtls
