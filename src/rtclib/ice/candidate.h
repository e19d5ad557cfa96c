#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rtclib/media/attr.h"

namespace rtclib::ice {

enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
enum class Protocol : uint8_t { UDP, TCP };
// RFC 6544: an active TCP candidate opens connections, a passive one accepts them.
enum class TCPType : uint8_t { None, Active, Passive, SO };

// One candidate of one component.
struct Candidate {
  CandidateType Type = CandidateType::Host;
  Protocol Transport = Protocol::UDP;
  TCPType TCP = TCPType::None;
  std::string Address;  // IP literal
  int Port = 0;         // 9 for an active TCP candidate: it has no port to be reached on
  uint32_t Priority = 0;
  std::string Foundation;
  std::string RelatedAddress;  // the base of a server-reflexive candidate
  int RelatedPort = 0;

  // The "candidate" attribute value (component 1).
  media::CandidateAttr Attr() const;
  std::string String() const { return Attr().String(); }
  bool operator==(const Candidate&) const = default;
};

// The candidate of an SDP "candidate" attribute; "ice: unsupported candidate" for another
// component, a transport other than UDP or TCP, or an address that is not an IP literal
// (mDNS names are not resolved).
core::Result<Candidate> FromAttr(const media::CandidateAttr& a);

// RFC 8445 5.1.2.1 with the type preferences it recommends (host 126, peer-reflexive 110,
// server-reflexive 100, relayed 0), and RFC 6544 4.2 for TCP (UDP preferred, active TCP next).
uint32_t Priority(CandidateType type, Protocol transport, TCPType tcp, uint16_t localPreference);

// RFC 8445 6.1.2.3: the pair priority of a controlling agent's local candidate l and remote r.
uint64_t PairPriority(uint32_t controlling, uint32_t controlled);

struct CandidatePair {
  Candidate Local, Remote;
  uint64_t Priority() const { return PairPriority(Local.Priority, Remote.Priority); }
  std::string String() const;
};

}  // namespace rtclib::ice
