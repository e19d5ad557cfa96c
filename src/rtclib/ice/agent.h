#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "rtclib/ice/candidate.h"
#include "rtclib/ice/udp_conn.h"
#include "rtclib/opt/logger.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/stun/agent.h"

namespace rtclib::ice {

extern const core::Error ErrNoCandidates;    // "ice: no local candidates"
extern const core::Error ErrChecksFailed;    // "ice: every connectivity check failed"
extern const core::Error ErrConsentLost;     // "ice: consent lost"
extern const core::Error ErrAgentClosed;     // "ice: agent closed"
extern const core::Error ErrNoSelectedPair;  // "ice: no selected pair"
extern const core::Error ErrNoRemoteCreds;   // "ice: no remote credentials"

// Periods and limits of the agent; tests shrink them.
struct AgentSettings {
  // Gathering is limited to these interface names or IP addresses; empty: every interface's
  // unicast addresses (loopback and link-local left out).
  std::vector<std::string> Addresses;
  // STUN servers ("host:port") asked for server-reflexive candidates.
  std::vector<std::string> STUNServers;
  // How long gathering waits for the STUN servers' answers.
  std::chrono::milliseconds GatherTimeout = std::chrono::seconds(2);
  // Active TCP candidates towards the remote side's passive ones (RFC 6544).
  bool TCP = true;
  // The pacing of checks (RFC 8445 Ta).
  std::chrono::milliseconds Pacing = std::chrono::milliseconds(50);
  // A check is repeated, doubling from RTO, until it has been sent MaxTransmits times.
  std::chrono::milliseconds RTO = std::chrono::milliseconds(250);
  int MaxTransmits = 7;
  // No pair nominated within this time fails the agent.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // Consent freshness (RFC 7675): a check every Consent (randomised by ±20 %), and the session
  // fails when no answer came for ConsentLapse.
  std::chrono::milliseconds Consent = std::chrono::seconds(5);
  std::chrono::milliseconds ConsentLapse = std::chrono::seconds(30);
  // The sockets of the UDP candidates.
  UDPConnSettings UDP{};
};

// What the agent tells its user. Called on the agent's own tasks, never under a lock the user
// may hold while calling the agent.
struct AgentHandlers {
  // A packet that is not STUN arrived on the selected pair (DTLS, SRTP, SRTCP).
  std::function<void(std::span<uint8_t> packet)> Packet;
  // A pair was nominated: the path is open (once).
  std::function<void(const CandidatePair&)> Connected;
  // The agent failed for good (checks failed, consent lost); once.
  std::function<void(const core::Error&)> Failed;
};

// A controlling full ICE agent (RFC 8445) with one component (rtcp-mux, BUNDLE): gathers host
// and server-reflexive UDP candidates and active TCP candidates, checks the pairs formed with
// the remote candidates in priority order, nominates the first that succeeds, and keeps
// asking for consent on it (RFC 7675).
//
// Lock order: the agent's own lock only; handlers are called without it.
class Agent : public opt::PacketConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Gathers the local candidates (bounded by GatherTimeout); ErrNoCandidates when none. Close
  // (or the destructor) must not be called from a handler.
  static core::Result<std::shared_ptr<Agent>> New(AgentSettings settings, AgentHandlers handlers,
                                                  opt::Logger log = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const stun::Creds& LocalCreds() const { return local_; }
  std::vector<Candidate> LocalCandidates() const;

  // The remote side's credentials and candidates (from the answer); the checks begin.
  core::Status Start(stun::Creds remote, std::vector<Candidate> candidates);
  // Waits until a pair is nominated or the agent failed.
  core::Status WaitConnected(std::stop_token stop = {});
  std::optional<CandidatePair> Selected() const;

  // PacketConn over the selected pair: Send packs each packer's packet into a datagram (a
  // frame over TCP). Before a pair is selected: ErrNoSelectedPair.
  core::Status Send(const opt::PackFuncs& packers) override;
  // Stops the tasks and closes every socket; idempotent.
  core::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  core::Status SetDeadline(opt::Deadline t) override;
  core::Status SetReadDeadline(opt::Deadline t) override;
  core::Status SetWriteDeadline(opt::Deadline t) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;

 private:
  struct impl;
  explicit Agent(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
  stun::Creds local_;
};

}  // namespace rtclib::ice
