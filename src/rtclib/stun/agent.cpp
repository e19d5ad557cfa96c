#include "rtclib/stun/agent.h"

#include "rtclib/stun/binding_request.h"
#include "rtclib/stun/binding_response.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/errors.h"

namespace rtclib::stun {

namespace {
constexpr int kUnauthorized = 401;
constexpr uint16_t kBindingRequest = MethodBinding | ClassRequest;
constexpr uint16_t kBindingSuccess = MethodBinding | ClassSuccess;

void setUsername(Bytes& out, const Creds& remote, const Creds& local) {
  out.assign(remote.ufrag.begin(), remote.ufrag.end());
  out.push_back(':');
  out.insert(out.end(), local.ufrag.begin(), local.ufrag.end());
}

template <typename T>
opt::PackFunc packer(T record) {
  return [r = std::move(record)](Bytes& buf) { r.Pack(buf); };
}
}  // namespace

Agent::Agent(AgentSettings settings) : settings_(std::move(settings)) {}

void Agent::SetLocal(Creds c) {
  local_ = std::move(c);
  setUsername(username_, remote_, local_);
}

void Agent::SetRemote(Creds c) {
  remote_ = std::move(c);
  setUsername(username_, remote_, local_);
}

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
  return conn.Send({packer(BindingRequest{username_, DefaultPriority, true, remote_.password})});
}

core::Status Agent::ServePacket(const ConnPtr& conn, std::span<const uint8_t> b) {
  if (!hasCreds()) return core::Fail(ErrNoCreds);
  auto m = Parse(b);
  if (!m) return core::Fail(m.error());

  switch (m->Method | m->Type) {
    case kBindingRequest: {
      opt::Printf(Log, "stun: {}", m->String());
      // The packers read only Method and Tx, which are copies: they may run after the packet's
      // buffer is reused.
      if (!Authorize(*m)) return conn->Send({packer(Error{*m, kUnauthorized})});

      if (uint32_t p = m->AttrUInt(AttrPriority); p > priority_) {
        priority_ = p;
        setConn(conn);
      }
      if (auto err = conn->Send({packer(BindingResponse{*m, conn->RemoteAddr(), local_.password})}); !err)
        return err;

      auto t = now();
      if (nextRequest_ && t <= *nextRequest_) return {};
      nextRequest_ = t + settings_.RequestInterval;
      bool controlled = m->Has(AttrIceControlling);
      return conn->Send({packer(BindingRequest{username_, DefaultPriority, controlled, remote_.password})});
    }
    case kBindingSuccess:
      return {};
    default:
      opt::Printf(Log, "stun: unhandled {}", m->String());
      return {};
  }
}

void Agent::setConn(const ConnPtr& conn) {
  bool same = hasConn_ && !conn_.owner_before(conn) && !conn.owner_before(conn_);
  if (same) return;
  conn_ = conn;
  hasConn_ = true;
  if (GotConn) GotConn(conn);
}

bool Agent::Offline() const {
  return !nextRequest_ || now() > *nextRequest_ + settings_.OfflineAfter;
}

}  // namespace rtclib::stun
