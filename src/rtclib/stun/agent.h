#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "rtclib/opt/logger.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/stun/message.h"

namespace rtclib::stun {

// Short-term ICE credentials of one side.
struct Creds {
  std::string ufrag;
  Bytes password;
};

struct AgentSettings {
  using Clock = std::chrono::steady_clock;
  // Triggered requests at most this often; also the step of the liveness clock.
  std::chrono::milliseconds RequestInterval = std::chrono::seconds(5);
  // Offline this long after the earliest time of the next triggered request.
  std::chrono::milliseconds OfflineAfter = std::chrono::seconds(60);
  // The clock; steady_clock::now when empty.
  std::function<Clock::time_point()> Now = nullptr;
  // The role the agent starts in; a role conflict may turn it (RFC 8445 section 7.3.1.1).
  bool Controlling = false;
  // Decides role conflicts; none: a random one. The same in all of the agent's requests.
  std::optional<uint64_t> TieBreaker = std::nullopt;
};

// The ICE agent of one peer connection: answers and authorizes the remote side's checks, sends
// its own, and follows the connection of the highest-priority authorized check. It has no lock:
// every call is made under the owning peer connection's lock.
class Agent {
 public:
  using Clock = AgentSettings::Clock;
  using ConnPtr = std::shared_ptr<opt::PacketConn>;

  explicit Agent(AgentSettings settings = {});

  const opt::Logger* Log = nullptr;             // may be null: no output
  std::function<void(const ConnPtr&)> GotConn;  // told when the agent switches connections

  // Filled by negotiation; each also sets the USERNAME of our requests ("remote:local").
  void SetLocal(Creds c);
  void SetRemote(Creds c);
  const Creds& Local() const { return local_; }
  const Creds& Remote() const { return remote_; }
  const Bytes& Username() const { return username_; }

  // ErrBadMessageIntegrity unless m is signed with the local password.
  core::Status Authorize(const Message& m) const;
  // Sends one check on conn; ErrNoCreds before negotiation.
  core::Status Ping(opt::PacketConn& conn);
  // Handles one STUN packet that arrived on conn; ErrNoCreds before negotiation (nothing is
  // answered then), parse and send errors otherwise.
  core::Status ServePacket(const ConnPtr& conn, std::span<const uint8_t> b);
  // True once the remote side has gone silent, and before its first authorized check (one
  // answered with a role conflict counts).
  bool Offline() const;
  // The agent's one role towards the peer: every check it sends claims it.
  bool Controlling() const { return controlling_; }

 private:
  void setConn(const ConnPtr& conn);
  core::Status sendCheck(opt::PacketConn& conn);
  core::Status serveRequest(const ConnPtr& conn, const Message& m);
  core::Status serveError(const ConnPtr& conn, const Message& m);
  bool namesUs(const Message& m) const;
  bool hasCreds() const;
  Clock::time_point now() const;

  AgentSettings settings_;
  Creds local_, remote_;
  Bytes username_;
  // Unset until the first triggered request.
  std::optional<Clock::time_point> nextRequest_;
  // A peer whose authorized checks are refused for their role is alive all the same: the
  // latest such check counts for the liveness clock as one that triggered a request would.
  std::optional<Clock::time_point> refusedUntil_;
  // Weak: the connection's reader refers to the peer that owns this agent. Compared by owner,
  // so a new connection is never taken for a closed one that had the same address.
  std::weak_ptr<opt::PacketConn> conn_;
  bool hasConn_ = false;
  uint32_t priority_ = 0;
  bool controlling_;
  uint64_t tieBreaker_;
  // Our latest checks and the role each claimed, to match a 487 to the role it refuses.
  struct sentCheck {
    std::array<uint8_t, 16> tx;
    bool controlling;
  };
  std::deque<sentCheck> sent_;
};

}  // namespace rtclib::stun
