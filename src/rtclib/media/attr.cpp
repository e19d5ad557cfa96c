/*
 * Parses and prints the values of SDP candidate and crypto attributes, and supplies the Base64
 * coding that crypto keys use. Both parsers split the value into whitespace-separated fields and
 * read numbers through one bounded decimal reader. They fail with the error constants here or with
 * a message naming the bad number. Each String method writes the fields back in the same order.
 */
#include "rtclib/media/attr.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "rtclib/rtp/srtp.h"

namespace rtclib::media {

const core::Error ErrBadCandidate("bad candidate attribute");
const core::Error ErrBadCrypto("bad crypto attribute");
const core::Error ErrBadCryptoTag("bad crypto tag");
const core::Error ErrUnsupportedCryptoProfile("unsupported crypto profile");

namespace {

// Fields of a candidate value, counted from 0.
constexpr size_t kFoundation = 0;
constexpr size_t kComponent = 1;
constexpr size_t kTransport = 2;
constexpr size_t kPriority = 3;
constexpr size_t kAddress = 4;
constexpr size_t kPort = 5;
constexpr size_t kTyp = 6;
constexpr size_t kType = 7;
constexpr size_t kCandidateFields = 8;
constexpr int kMaxPort = 65535;

constexpr size_t kCryptoTag = 0;
constexpr size_t kCryptoSuite = 1;
constexpr size_t kCryptoKeyParams = 2;
constexpr size_t kCryptoFields = 3;
constexpr size_t kMaxTagDigits = 9;  // RFC 4568: 1*9DIGIT
constexpr std::string_view kInline = "inline:";

constexpr std::string_view kSuite80 = "AES_CM_128_HMAC_SHA1_80";
constexpr std::string_view kSuite32 = "AES_CM_128_HMAC_SHA1_32";

// Runs of any whitespace separate fields, and leading or trailing ones yield nothing, so "a  b "
// gives two fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal within [0, max]; the error names the text that is not one.
template <typename T>
core::Result<T> decimal(std::string_view s, T max) {
  uint64_t v = 0;
  // The digit check refuses an empty field and any non-digit. from_chars then flags values too
  // large for 64 bits, and the max test catches the rest. Example: "70000" with max 65535 fails as
  // out of range.
  bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (!digits || ec == std::errc::invalid_argument || end != s.data() + s.size())
    return core::Fail(fmt::format("invalid number: \"{}\"", s));
  if (ec == std::errc::result_out_of_range || v > uint64_t(max))
    return core::Fail(fmt::format("number out of range: \"{}\"", s));
  return T(v);
}

}  // namespace

std::string GetAttr(const Session& s, std::string_view name) {
  for (const auto& a : s.Attributes)
    if (a.Name == name) return a.Value;
  for (const auto& m : s.Media)
    for (const auto& a : m.Attributes)
      if (a.Name == name) return a.Value;
  return {};
}

core::Result<CandidateAttr> ParseCandidateAttr(std::string_view value) {
  auto f = fields(value);
  // Fewer than eight fields, or a seventh field other than "typ", fail before any number is read.
  if (f.size() < kCandidateFields || f[kTyp] != "typ") return core::Fail(ErrBadCandidate);
  CandidateAttr c;
  c.Foundation = f[kFoundation];
  c.Transport = f[kTransport];
  c.Address = f[kAddress];
  c.Type = f[kType];
  auto component = decimal(f[kComponent], std::numeric_limits<int>::max());
  if (!component) return core::Fail(component.error());
  auto priority = decimal(f[kPriority], std::numeric_limits<uint32_t>::max());
  if (!priority) return core::Fail(priority.error());
  auto port = decimal(f[kPort], kMaxPort);
  if (!port) return core::Fail(port.error());
  c.Component = *component, c.Priority = *priority, c.Port = *port;
  // Extensions are read as name and value pairs from the ninth field on. Unknown names are
  // skipped, a trailing name without a value is ignored, and a repeated name keeps its last value.
  for (size_t i = kCandidateFields; i + 1 < f.size(); i += 2) {
    auto name = f[i], v = f[i + 1];
    if (name == "raddr") {
      c.RAddress = v;
    } else if (name == "rport") {
      auto rport = decimal(v, kMaxPort);
      if (!rport) return core::Fail(rport.error());
      c.RPort = *rport;
    } else if (name == "tcptype") {
      c.TCPType = v;
    }
  }
  return c;
}

std::string CandidateAttr::String() const {
  std::string transport = Transport;
  std::ranges::transform(transport, transport.begin(),
                         [](char ch) { return char(std::toupper(static_cast<unsigned char>(ch))); });
  // Only the transport is upper-cased and the type is printed as stored, so "udp" comes back as
  // "UDP".
  auto out = fmt::format("{} {} {} {} {} {} typ {}", Foundation, Component, transport, Priority, Address,
                         Port, Type);
  // RPort is printed only together with a non-empty RAddress.
  if (!RAddress.empty()) out += fmt::format(" raddr {} rport {}", RAddress, RPort);
  if (!TCPType.empty()) out += fmt::format(" tcptype {}", TCPType);
  return out;
}

std::string_view CryptoSuite(uint16_t profile) {
  switch (profile) {
    case rtp::ProfileAES128CMHMACSHA1_80:
      return kSuite80;
    case rtp::ProfileAES128CMHMACSHA1_32:
      return kSuite32;
    default:
      return {};
  }
}

core::Result<CryptoAttr> ParseCryptoAttr(std::string_view value) {
  auto f = fields(value);
  if (f.size() < kCryptoFields) return core::Fail(ErrBadCrypto);
  CryptoAttr c;
  // Checking the length first keeps the tag within nine digits, which always fit an int, so
  // decimal's bound never trips here.
  if (f[kCryptoTag].size() > kMaxTagDigits) return core::Fail(ErrBadCryptoTag);
  auto tag = decimal(f[kCryptoTag], std::numeric_limits<int>::max());
  if (!tag) return core::Fail(ErrBadCryptoTag);
  c.Tag = *tag;
  if (f[kCryptoSuite] == kSuite32)
    c.Profile = rtp::ProfileAES128CMHMACSHA1_32;
  else if (f[kCryptoSuite] == kSuite80)
    c.Profile = rtp::ProfileAES128CMHMACSHA1_80;
  else
    return core::Fail(ErrUnsupportedCryptoProfile);
  // The key parameters are split at ';', and each part starting with "inline:" is decoded into
  // Master. Other parts are skipped, a later inline part replaces an earlier one, and with none
  // Master stays empty. A lifetime or key index such as "|2^31" fails decoding because '|' is
  // outside the Base64 alphabet, giving ErrBadCrypto. Fields after the third are ignored.
  std::string_view params = f[kCryptoKeyParams];
  while (true) {
    auto semi = params.find(';');
    auto part = params.substr(0, semi);
    if (part.starts_with(kInline) && !DecodeBase64(part.substr(kInline.size()), c.Master))
      return core::Fail(ErrBadCrypto);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return c;
}

std::string CryptoAttr::String() const {
  return fmt::format("{} {} inline:{}", Tag, CryptoSuite(Profile), Base64(Master));
}

std::string Base64(std::span<const uint8_t> b) {
  // Four characters for each started 3-byte group, so 5 bytes give 8 characters; empty input
  // returns "" without calling OpenSSL.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  if (b.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

bool DecodeBase64(std::string_view s, std::vector<uint8_t>& out) {
  // EVP_DecodeBlock skips blanks and does not report padding; check the form first.
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') pad++;
  auto body = s.substr(0, s.size() - pad);
  // '=' passes only in the last two places, so one inside the body fails here.
  bool ok = std::all_of(body.begin(), body.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
  if (!ok) return false;
  // EVP_DecodeBlock returns 3 bytes per 4 characters and counts padding as zero bytes, so the
  // result is cut by pad: "QQ==" yields 3, trimmed to 1.
  std::vector<uint8_t> b(s.size() / 4 * 3);
  if (!s.empty()) {
    int n = EVP_DecodeBlock(b.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (n < 0 || size_t(n) < pad) return false;
    b.resize(size_t(n) - pad);
  }
  // out is replaced only on success; an empty string succeeds with an empty result.
  out = std::move(b);
  return true;
}

}  // namespace rtclib::media
