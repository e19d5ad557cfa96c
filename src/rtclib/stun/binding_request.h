#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

// The PRIORITY of every request the agent sends (a peer-reflexive TCP candidate's).
inline constexpr uint32_t DefaultPriority = 0x7D7FC0FF;

// An ICE connectivity check (RFC 5245 section 7.1.2).
struct BindingRequest {
  Bytes Username;
  uint32_t Priority = 0;
  bool Controlled = false;
  Bytes Key;  // empty: no MESSAGE-INTEGRITY
  // The sender's tie-breaker; none: a random one.
  std::optional<uint64_t> TieBreaker;
  // Cookie and transaction id; none: the cookie and a random id.
  std::optional<std::array<uint8_t, 16>> Tx;

  // Appends USERNAME, ICE-CONTROLLED or ICE-CONTROLLING, USE-CANDIDATE (controlling only: a
  // controlled agent nominates nothing, RFC 8445 section 7.1.2), PRIORITY, MESSAGE-INTEGRITY
  // (with a key) and FINGERPRINT.
  void Pack(Bytes& buf) const;
};

}  // namespace rtclib::stun
