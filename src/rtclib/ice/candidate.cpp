/*
 * Converts ICE candidates to and from the parsed SDP candidate attribute, and computes candidate
 * and pair priorities. FromAttr checks the attribute's strings case-insensitively and fills a
 * Candidate, and Attr goes the other way with component 1 fixed. Priority packs type preference,
 * local preference and component into one 32-bit value. PairPriority combines two such values into
 * the 64-bit order in which a controlling agent checks its pairs.
 */
#include "rtclib/ice/candidate.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace rtclib::ice {

namespace {

const core::Error ErrUnsupportedCandidate("ice: unsupported candidate");

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True only for an IPv4 or IPv6 literal; a host name fails both parses, so FromAttr refuses it.
bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

const char* typeName(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relayed:
      return "relay";
  }
  // Reached only for a value outside the four enumerators.
  return "host";
}

}  // namespace

media::CandidateAttr Candidate::Attr() const {
  media::CandidateAttr a;
  a.Foundation = Foundation;
  a.Component = 1;
  a.Transport = Transport == Protocol::UDP ? "udp" : "tcp";
  a.Priority = Priority;
  a.Address = Address;
  a.Port = Port;
  a.Type = typeName(Type);
  // Related address and port are copied only for reflexive types, so a host or relayed candidate
  // prints without raddr: CandidateAttr::String adds it only when the address is non-empty.
  if (Type == CandidateType::ServerReflexive || Type == CandidateType::PeerReflexive) {
    a.RAddress = RelatedAddress;
    a.RPort = RelatedPort;
  }
  if (Transport == Protocol::TCP)
    a.TCPType = TCP == TCPType::Active ? "active" : TCP == TCPType::Passive ? "passive" : "so";
  return a;
}

core::Result<Candidate> FromAttr(const media::CandidateAttr& a) {
  Candidate c;
  auto transport = lower(a.Transport);
  // Component must be 1 and the port 1 to 65535, so an active TCP candidate's port 9 passes but
  // port 0 does not.
  if (a.Component != 1 || !isIP(a.Address) || a.Port <= 0 || a.Port > 65535)
    return core::Fail(ErrUnsupportedCandidate);
  if (transport == "udp") {
    c.Transport = Protocol::UDP;
  } else if (transport == "tcp") {
    c.Transport = Protocol::TCP;
    auto t = lower(a.TCPType);
    c.TCP = t == "active"    ? TCPType::Active
            : t == "passive" ? TCPType::Passive
            : t == "so"      ? TCPType::SO
                             : TCPType::None;
    // A TCP candidate needs a known tcptype; a missing one lowers to "" and fails here.
    if (c.TCP == TCPType::None) return core::Fail(ErrUnsupportedCandidate);
  } else {
    return core::Fail(ErrUnsupportedCandidate);
  }
  auto type = lower(a.Type);
  if (type == "host") {
    c.Type = CandidateType::Host;
  } else if (type == "srflx") {
    c.Type = CandidateType::ServerReflexive;
  } else if (type == "prflx") {
    c.Type = CandidateType::PeerReflexive;
  } else if (type == "relay") {
    c.Type = CandidateType::Relayed;
  } else {
    return core::Fail(ErrUnsupportedCandidate);
  }
  c.Address = a.Address;
  c.Port = a.Port;
  c.Priority = a.Priority;
  c.Foundation = a.Foundation;
  c.RelatedAddress = a.RAddress;
  c.RelatedPort = a.RPort;
  return c;
}

uint32_t Priority(CandidateType type, Protocol transport, TCPType tcp, uint16_t localPreference) {
  uint32_t typePref = 0;
  switch (type) {
    case CandidateType::Host:
      typePref = 126;
      break;
    case CandidateType::PeerReflexive:
      typePref = 110;
      break;
    case CandidateType::ServerReflexive:
      typePref = 100;
      break;
    case CandidateType::Relayed:
      typePref = 0;
      break;
  }
  // RFC 6544 4.2: TCP candidates below UDP ones of the same type, and the local preference
  // split by direction (active preferred, as it needs no open port of ours).
  if (transport == Protocol::TCP) {
    // A host TCP candidate drops from 126 to 90; a relayed one (0) is clamped to 0 rather than
    // wrapping around.
    typePref = typePref >= 36 ? typePref - 36 : 0;
    uint32_t dirPref = tcp == TCPType::Active ? 6 : tcp == TCPType::Passive ? 4 : 2;
    // The top 3 bits of the 16-bit local preference become the direction and the low 13 bits keep
    // the caller's value. Example: active with 65535 gives (6<<13)|8191 = 57343, so the priority
    // is (90<<24)|(57343<<8)|255 = 1524629503, below a UDP host's (126<<24)|(65535<<8)|255 =
    // 2130706431.
    localPreference = uint16_t((dirPref << 13) | (localPreference & 0x1fff));
  }
  constexpr uint32_t component = 1;
  return (typePref << 24) | (uint32_t(localPreference) << 8) | (256 - component);
}

uint64_t PairPriority(uint32_t controlling, uint32_t controlled) {
  uint64_t g = controlling, d = controlled;
  // 2^32·min + 2·max + 1 when the controlling side's value is higher. Example: g=10, d=5 gives
  // (5<<32)+20+1. The last bit keeps apart two pairs whose priorities are swapped.
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string CandidatePair::String() const {
  return fmt::format("{}:{} ({}) -> {}:{} ({})", Local.Address, Local.Port,
                     Local.Transport == Protocol::UDP ? "udp" : "tcp", Remote.Address, Remote.Port,
                     typeName(Remote.Type));
}

}  // namespace rtclib::ice
