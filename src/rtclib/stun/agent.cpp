/*
 * Runs the ICE side of one peer connection over STUN Binding messages. ServePacket parses each
 * packet and dispatches it. A request is checked against the local password and USERNAME, answered
 * with a success or a 401/487 error, and may flip the role or switch to its connection when its
 * PRIORITY is higher; it also triggers at most one own check per RequestInterval. A 487 to one of
 * our checks flips the role and resends. sendCheck records each check's transaction id and claimed
 * role in sent_ so that a later 487 can be matched, and Offline reads the deadlines these paths
 * store.
 */
#include "rtclib/stun/agent.h"

#include "rtclib/stun/binding_request.h"
#include "rtclib/stun/binding_response.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/errors.h"
#include "rtclib/stun/writer.h"

#include "core/bytes.h"

#include <algorithm>

namespace rtclib::stun {

namespace {
constexpr int kUnauthorized = 401;
constexpr int kRoleConflict = 487;
// Binding's class bits are 0, so the request type is 0x0001; ServePacket compares Method | Type
// against these three values.
constexpr uint16_t kBindingRequest = MethodBinding | ClassRequest;
constexpr uint16_t kBindingSuccess = MethodBinding | ClassSuccess;
constexpr uint16_t kBindingError = MethodBinding | ClassError;
// Checks remembered for matching role conflicts: a few periods' worth.
constexpr size_t kSentChecks = 16;
// Byte offsets of the class and number inside an ERROR-CODE value; a 487 arrives as class 4,
// number 87.
constexpr size_t kErrorClass = 2, kErrorNumber = 3;

// Eight random bytes read as one 64-bit value; used only when the settings give no tie-breaker.
uint64_t randomTieBreaker() {
  uint8_t b[8];
  randomBytes(b);
  return core::U64(std::span<const uint8_t>(b));
}

// Builds "remote ufrag:local ufrag", the USERNAME our checks carry; it is rebuilt on each SetLocal
// or SetRemote, so it holds an empty part until both sides are set.
void setUsername(Bytes& out, const Creds& remote, const Creds& local) {
  out.assign(remote.ufrag.begin(), remote.ufrag.end());
  out.push_back(':');
  out.insert(out.end(), local.ufrag.begin(), local.ufrag.end());
}

// Moves the record into the closure so the connection can pack it after the caller's locals are
// gone.
template <typename T>
opt::PackFunc packer(T record) {
  return [r = std::move(record)](Bytes& buf) { r.Pack(buf); };
}
}  // namespace

// controlling_ and tieBreaker_ are read from settings_ after it is built, which relies on
// settings_ being declared before them in the class.
Agent::Agent(AgentSettings settings)
    : settings_(std::move(settings)),
      controlling_(settings_.Controlling),
      tieBreaker_(settings_.TieBreaker ? *settings_.TieBreaker : randomTieBreaker()) {}

void Agent::SetLocal(Creds c) {
  local_ = std::move(c);
  setUsername(username_, remote_, local_);
}

void Agent::SetRemote(Creds c) {
  remote_ = std::move(c);
  setUsername(username_, remote_, local_);
}

// Every deadline in the agent is read through here, so an injected clock moves all of them
// together.
Agent::Clock::time_point Agent::now() const {
  return settings_.Now ? settings_.Now() : Clock::now();
}

// An empty password would make every digest keyed with it acceptable, so it counts as none.
bool Agent::hasCreds() const {
  return !local_.ufrag.empty() && !local_.password.empty() && !remote_.ufrag.empty() &&
         !remote_.password.empty();
}

core::Status Agent::Authorize(const Message& m) const {
  if (local_.password.empty() || !m.Check(local_.password)) return core::Fail(ErrBadMessageIntegrity);
  return {};
}

core::Status Agent::Ping(opt::PacketConn& conn) {
  if (!hasCreds()) return core::Fail(ErrNoCreds);
  return sendCheck(conn);
}

core::Status Agent::sendCheck(opt::PacketConn& conn) {
  // Controlled is the inverse of our current role, and the check is signed with the peer's
  // password, which the peer verifies as its local one.
  BindingRequest r{username_, DefaultPriority, !controlling_, remote_.password, tieBreaker_, std::nullopt};
  std::array<uint8_t, 16> tx;
  core::PutU32(tx, MagicCookie);
  // The id is the cookie plus 12 random bytes; sent_ keeps only the newest 16, so a 487 to an
  // older check finds no match and is ignored.
  randomBytes(std::span(tx).subspan(4));
  r.Tx = tx;
  sent_.push_back({tx, controlling_});
  if (sent_.size() > kSentChecks) sent_.pop_front();
  return conn.Send({packer(std::move(r))});
}

// A check is for us when its USERNAME is "<our ufrag>:<theirs>" (RFC 8445 section 7.2.2).
bool Agent::namesUs(const Message& m) const {
  auto u = m.Attr(AttrUsername);
  // Only the part before the first colon is compared; no colon, or an absent USERNAME (an empty
  // span), means the check is not for us.
  auto colon = std::find(u.begin(), u.end(), uint8_t(':'));
  return colon != u.end() && std::equal(u.begin(), colon, local_.ufrag.begin(), local_.ufrag.end());
}

core::Status Agent::ServePacket(const ConnPtr& conn, std::span<const uint8_t> b) {
  if (!hasCreds()) return core::Fail(ErrNoCreds);
  auto m = Parse(b);
  if (!m) return core::Fail(m.error());

  // Binding indications and other methods fall to default and are only logged; a success response
  // needs no action.
  switch (m->Method | m->Type) {
    case kBindingRequest:
      return serveRequest(conn, *m);
    case kBindingSuccess:
      return {};
    case kBindingError:
      return serveError(conn, *m);
    default:
      opt::Printf(Log, "stun: unhandled {}", m->String());
      return {};
  }
}

core::Status Agent::serveRequest(const ConnPtr& conn, const Message& m) {
  opt::Printf(Log, "stun: {}", m.String());
  // The packers read only Method and Tx, which are copies: they may run after the packet's
  // buffer is reused.
  if (!Authorize(m) || !namesUs(m)) return conn->Send({packer(Error{m, kUnauthorized, {}})});

  // Role conflicts (RFC 8445 section 7.3.1.1): the larger tie-breaker keeps controlling.
  auto theirs = [&](uint16_t attr) {
    // A missing or malformed tie-breaker reads as 0, so a controlling agent then always refuses
    // and a controlled one always takes control.
    auto v = m.Attr(attr);
    return v.size() == 8 ? core::U64(v) : 0;
  };
  auto refuse = [&] {
    // A refusal still proves the peer alive: Offline weighs refusedUntil_ like nextRequest_.
    refusedUntil_ = now() + settings_.RequestInterval;
    return conn->Send({packer(Error{m, kRoleConflict, local_.password})});
  };
  // Both claim controlling: ours 9, theirs 7 sends a 487 and keeps the role; ours 7, theirs 9
  // makes us controlled and the request is answered normally. A tie goes to us.
  if (controlling_ && m.Has(AttrIceControlling)) {
    if (tieBreaker_ >= theirs(AttrIceControlling)) return refuse();
    controlling_ = false;
  } else if (!controlling_ && m.Has(AttrIceControlled)) {
    if (tieBreaker_ < theirs(AttrIceControlled)) return refuse();
    controlling_ = true;
  }

  // Only a strictly higher PRIORITY moves the agent to this connection; a missing or malformed
  // PRIORITY reads as 0 and never does.
  if (uint32_t p = m.AttrUInt(AttrPriority); p > priority_) {
    priority_ = p;
    setConn(conn);
  }
  if (auto err = conn->Send({packer(BindingResponse{m, conn->RemoteAddr(), local_.password})}); !err)
    return err;

  auto t = now();
  // Triggered checks are rate-limited: after one at time t, the next waits until after t +
  // RequestInterval, and the first request always triggers one.
  if (nextRequest_ && t <= *nextRequest_) return {};
  nextRequest_ = t + settings_.RequestInterval;
  return sendCheck(*conn);
}

// A 487 to one of our checks: the peer keeps the role that check claimed, so we take the other
// one and check again at once (RFC 8445 section 7.2.5.1). Other errors change nothing.
core::Status Agent::serveError(const ConnPtr& conn, const Message& m) {
  auto code = m.Attr(AttrErrorCode);
  // Values that are too short and errors other than 487 are dropped before any integrity check.
  if (code.size() < 4 || code[kErrorClass] * 100 + code[kErrorNumber] != kRoleConflict) return {};
  // A 487 is acted on only when it is signed with the peer's password.
  if (!m.Check(remote_.password)) return core::Fail(ErrBadMessageIntegrity);
  auto it = std::find_if(sent_.begin(), sent_.end(), [&](const sentCheck& s) { return s.tx == m.Tx; });
  if (it == sent_.end()) return {};
  bool claimed = it->controlling;
  sent_.erase(it);
  // Answered already by an earlier conflict.
  if (claimed != controlling_) return {};
  // The peer kept the role this check claimed, so we take the other one, and the new check claims
  // it.
  controlling_ = !claimed;
  opt::Printf(Log, "stun: role conflict, now {}", controlling_ ? "controlling" : "controlled");
  return sendCheck(*conn);
}

void Agent::setConn(const ConnPtr& conn) {
  // The same owner means the same control block, even after the stored weak_ptr has expired;
  // GotConn fires only on a real switch.
  bool same = hasConn_ && !conn_.owner_before(conn) && !conn.owner_before(conn_);
  if (same) return;
  conn_ = conn;
  hasConn_ = true;
  if (GotConn) GotConn(conn);
}

bool Agent::Offline() const {
  std::optional<Clock::time_point> last = nextRequest_;
  // The later deadline wins. With a 5 s interval and 60 s OfflineAfter, a check triggered at t=0
  // sets nextRequest_ to 5 s, so Offline turns true after 65 s.
  if (refusedUntil_ && (!last || *refusedUntil_ > *last)) last = refusedUntil_;
  return !last || now() > *last + settings_.OfflineAfter;
}

}  // namespace rtclib::stun
