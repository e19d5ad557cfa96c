/*
 * Renders STUN messages and attributes as single log lines. kAttrs maps each known attribute type
 * to a name and says whether its value prints as escaped text or as hex. Message::String joins the
 * method, class, transaction id and each attribute's String. Unknown methods and attribute types
 * fall back to their number in hex.
 */
#include <fmt/format.h>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

namespace {

struct AttrInfo {
  uint16_t Type;
  std::string_view Name;
  bool Text;
};

// attrInfo scans this table linearly and takes the first match, so the order of entries does not
// matter.
constexpr AttrInfo kAttrs[] = {
    {AttrUsername, "USERNAME", true},
    {AttrMessageIntegrity, "MESSAGE-INTEGRITY", false},
    {AttrErrorCode, "ERROR-CODE", false},
    {AttrChannelNumber, "CHANNEL-NUMBER", false},
    {AttrLifetime, "LIFETIME", false},
    {AttrData, "DATA", false},
    {AttrRealm, "REALM", true},
    {AttrNonce, "NONCE", true},
    {AttrXorRelayedAddr, "XOR-RELAYED-ADDR", false},
    {AttrXorMappedAddress, "XOR-MAPPED-ADDRESS", false},
    {AttrPriority, "PRIORITY", false},
    {AttrUseCandidate, "USE-CANDIDATE", false},
    {AttrSoftware, "SOFTWARE", true},
    {AttrFingerprint, "FINGERPRINT", false},
    {AttrIceControlled, "ICE-CONTROLLED", false},
    {AttrIceControlling, "ICE-CONTROLLING", false},
    {AttrNetworkCost, "NETWORK-COST", false},
};

const AttrInfo* attrInfo(uint16_t type) {
  for (const auto& a : kAttrs)
    if (a.Type == type) return &a;
  return nullptr;
}

// Peer-supplied text goes into log lines: control bytes are escaped so that a value cannot
// end the line and forge another.
std::string text(std::span<const uint8_t> v) {
  std::string out;
  out.reserve(v.size());
  for (uint8_t c : v) {
    // A newline, 0x0A, becomes the four characters \x0a, so a value cannot break the log line.
    if (c < 0x20 || c == 0x7F)
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    else
      out.push_back(char(c));
  }
  return out;
}

std::string hex(std::span<const uint8_t> v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * v.size());
  for (uint8_t c : v) {
    // High nibble first, in lower case: 0xA4 gives "a4".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

std::string_view MethodName(uint16_t method) {
  switch (method) {
    case MethodBinding:
      return "Binding";
    case MethodAllocate:
      return "Allocate";
    case MethodRefresh:
      return "Refresh";
    case MethodSend:
      return "Send";
    case MethodData:
      return "Data";
    case MethodCreatePermission:
      return "Create Permission";
    case MethodChannelBind:
      return "Channel Bind";
  }
  // The empty result lets callers print their own fallback, as Message::String does with the hex
  // number.
  return {};
}

std::string_view ClassName(uint16_t type) {
  switch (type) {
    case ClassRequest:
      return "Request";
    case ClassIndication:
      return "Indication";
    case ClassSuccess:
      return "Response";
    case ClassError:
      return "Error";
  }
  return {};
}

std::string_view AttrName(uint16_t type) {
  const AttrInfo* a = attrInfo(type);
  return a ? a->Name : std::string_view();
}

std::string Attr::String() const {
  const AttrInfo* a = attrInfo(Type);
  // Unknown types print in hex with at least two digits: 0x0001 gives "01".
  std::string name = a ? std::string(a->Name) : fmt::format("{:02x}", Type);
  // An empty value, such as USE-CANDIDATE's, prints as the name alone.
  if (Value.empty()) return name;
  return fmt::format("{}={}", name, a && a->Text ? text(Value) : hex(Value));
}

std::string Message::String() const {
  std::string_view method = MethodName(Method);
  std::string out =
      fmt::format("{} {} TX={} [", method.empty() ? fmt::format("{:02x}", Method) : std::string(method),
                  ClassName(Type), hex(std::span(Tx).subspan(4)));
  for (size_t i = 0; i < attrs_.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += attrs_[i].String();
  }
  out.push_back(']');
  return out;
}

}  // namespace rtclib::stun
