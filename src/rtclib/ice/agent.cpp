/*
 * Runs an ICE agent that puts ICE-CONTROLLING in every check it sends. It gathers UDP host
 * candidates, optional active TCP ones and server-reflexive ones from STUN servers. It pairs them
 * with the remote side's candidates, checks the pairs with STUN Binding requests, nominates the
 * first working pair and then keeps consent alive on it. Agent::New gathers and starts a timer
 * task whose run loop paces checks and repeats; socket callbacks and per-pair TCP reader tasks
 * feed receive, which answers requests, matches responses and passes other packets to the Packet
 * handler. Mutable state lives in impl under one mutex, with a condition variable that wakes the
 * timer, gathering and WaitConnected on changes.
 */
#include "rtclib/ice/agent.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <numeric>
#include <random>

#include "core/bytes.h"
#include "net/socket.h"
#include "rtclib/opt/demux.h"
#include "rtclib/opt/id.h"
#include "rtclib/opt/recover.h"
#include "rtclib/rtc/frame_conn.h"
#include "rtclib/rtc/peer.h"
#include "rtclib/stun/binding_response.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/writer.h"

namespace rtclib::ice {

const core::Error ErrNoCandidates("ice: no local candidates");
const core::Error ErrChecksFailed("ice: every connectivity check failed");
const core::Error ErrConsentLost("ice: consent lost", core::ErrorKind::Closed);
const core::Error ErrAgentClosed("ice: agent closed", core::ErrorKind::Closed);
const core::Error ErrNoSelectedPair("ice: no selected pair");
const core::Error ErrNoRemoteCreds("ice: no remote credentials");
const core::Error ErrConnectTimeout("ice: no pair nominated in time");

namespace {

using Clock = std::chrono::steady_clock;
using TxID = std::array<uint8_t, 16>;

// Message method and class are compared as they come out of stun::Parse: a Binding request is
// method 1 with class bits 0, and responses carry 0x0100 (success) or 0x0110 (error) in Type.
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kSuccess = 0x0100;
constexpr uint16_t kErrorClass = 0x0110;
constexpr uint32_t kMagicCookie = 0x2112A442;
// More pairs than this are not checked: a session has one component and few addresses.
constexpr size_t kMaxPairs = 100;
// The TCP connect of an active candidate.
constexpr auto kTCPConnectTimeout = std::chrono::seconds(5);
// A TCP write that takes longer fails: a stalled connection must not hold the agent's lock.
constexpr auto kTCPWriteTimeout = std::chrono::seconds(5);

// Only the first byte is looked at, so an empty buffer is never STUN and goes the non-STUN way in
// receive.
bool isSTUN(std::span<const uint8_t> b) {
  return !b.empty() && opt::IsSTUN(b[0]);
}

// A 16-byte transaction field: the magic cookie in bytes 0 to 3, then 12 random bytes. Keeping the
// cookie inside the ID lets xorMapped undo the address XOR from m.Tx alone; a failing random
// source throws rather than reusing an ID.
TxID newTx() {
  TxID tx{};
  core::PutU32(tx, kMagicCookie);
  if (RAND_bytes(tx.data() + 4, 12) != 1) throw std::runtime_error("random source failed");
  return tx;
}

std::string hostPort(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                           : fmt::format("{}:{}", ip, port);
}

bool isV6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

// XOR-MAPPED-ADDRESS (RFC 5389 15.2): 0, family, port ^ 0x2112, address ^ cookie (and tx).
std::optional<std::pair<std::string, int>> xorMapped(const stun::Message& m) {
  auto v = m.Attr(stun::AttrXorMappedAddress);
  // Family byte, port and at least an IPv4 address take 8 bytes; anything shorter, or a family
  // whose length does not match exactly (8 for IPv4, 20 for IPv6), gives nothing.
  if (v.size() < 8) return std::nullopt;
  // Example: a port field of 0xF0A1 XOR 0x2112 gives 0xD1B3, port 53683.
  int port = ((v[2] << 8) | v[3]) ^ 0x2112;
  char buf[INET6_ADDRSTRLEN] = {};
  if (v[1] == 0x01 && v.size() == 8) {
    uint8_t a[4];
    // The first four bytes of Tx are the cookie, so XOR with them undoes the cookie for IPv4; IPv6
    // uses all 16 bytes, cookie and transaction ID.
    for (int i = 0; i < 4; i++) a[i] = v[4 + i] ^ m.Tx[i];
    inet_ntop(AF_INET, a, buf, sizeof buf);
  } else if (v[1] == 0x02 && v.size() == 20) {
    uint8_t a[16];
    for (int i = 0; i < 16; i++) a[i] = v[4 + i] ^ m.Tx[i];
    inet_ntop(AF_INET6, a, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  return std::make_pair(std::string(buf), port);
}

// "host:port" of a STUN server, resolved to one address of the family.
std::optional<std::pair<std::string, int>> resolve(const std::string& server, bool v6) {
  // The last colon splits off the port, so "[2001:db8::1]:3478" gives host "2001:db8::1" once the
  // brackets are stripped, and port "3478".
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = server.substr(0, colon), port = server.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Only the first result is used; a name with no address in the wanted family resolves to nothing
  // and that base gets no request.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  int p = 0;
  if (res->ai_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    p = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    p = ntohs(a->sin6_port);
  }
  freeaddrinfo(res);
  return std::make_pair(std::string(buf), p);
}

// The unicast addresses gathering may use: those named (by interface or address), else every
// interface's but loopback and link-local ones.
std::vector<std::string> hostAddresses(const std::vector<std::string>& limit) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    bool loopback = false, linkLocal = false;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      uint32_t ip = ntohl(a->sin_addr.s_addr);
      loopback = (ip >> 24) == 127;
      linkLocal = (ip >> 16) == 0xA9FE;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
      linkLocal = IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr);
    } else {
      continue;
    }
    std::string ip = buf;
    bool named = std::find(limit.begin(), limit.end(), ip) != limit.end() ||
                 std::find(limit.begin(), limit.end(), std::string(i->ifa_name)) != limit.end();
    // With no list, loopback and link-local are dropped. With a list, only named addresses or
    // interfaces pass, so loopback can be chosen by name, but link-local never.
    if (limit.empty() ? (loopback || linkLocal) : (!named || linkLocal)) continue;
    // An address seen on two interface entries is kept once.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

std::string foundation(CandidateType type, Protocol p, const std::string& base, const std::string& server) {
  // Equal type, transport, base and server give equal foundations within a process; the hash is
  // cut to at most eight decimal digits.
  auto h = std::hash<std::string>{}(fmt::format("{}/{}/{}/{}", int(type), int(p), base, server));
  return std::to_string(h % 100000000);
}

}  // namespace

struct Agent::impl {
  enum class State { Waiting, InProgress, Succeeded, Failed };

  // One bound UDP socket and the host candidate it stands for; its index in bases is the base
  // number used by pairs and callbacks.
  struct Base {
    std::unique_ptr<UDPConn> conn;
    Candidate host;
  };

  struct Pair {
    CandidatePair cp;
    int base = -1;  // index of the UDP base; -1 for TCP
    State state = State::Waiting;
    // The check transaction under way; cleared on a matching response so a duplicate response no
    // longer matches, and cleared again to make the next sendCheck start a fresh transaction.
    std::optional<TxID> tx;
    // Sends of the current transaction; tick fails the pair once this reaches MaxTransmits and the
    // last wait is over.
    int transmits = 0;
    Clock::time_point nextSend{};
    std::chrono::milliseconds rto{};
    // The pair's checks carry USE-CANDIDATE; a success then makes it the selected pair.
    bool nominating = false;
    // A waiting pair with this set is checked before any other waiting pair.
    bool triggered = false;
    // TCP: the framed connection once connected, and its reader.
    std::shared_ptr<rtc::FrameConn> tcp;
    std::thread tcpTask;
    // Set once so repeated sendCheck calls while the dial is still running do not start a second
    // task.
    bool connecting = false;
  };

  // Hands a framed connection's packets back to the agent.
  class tcpSink : public rtc::Peer {
   public:
    tcpSink(impl* a, size_t pair) : a_(a), pair_(pair) {}
    std::string ID() const override { return ""; }
    void SetID(std::string) override {}
    // TCP packets come back with base -1 and the pair's index, which is how receive and
    // serveRequest find the pair they belong to.
    core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn&) override {
      a_->receive(packet, -1, pair_, "", 0);
      return {};
    }

   private:
    impl* a_;
    size_t pair_;
  };

  AgentSettings settings;
  AgentHandlers handlers;
  opt::Logger log;
  stun::Creds local;
  // Sent as ICE-CONTROLLING in every check.
  uint64_t tieBreaker = 0;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Base>> bases;                     // fixed after gathering
  std::vector<Candidate> locals;                                // guarded by mu
  std::map<TxID, std::pair<int, std::string>> gathering;        // guarded by mu: tx -> base, server
  stun::Creds remote;                                           // guarded by mu
  // Indices into pairs are kept by selected, tcpSink and connectTCP, so after Start's sort pairs
  // are only appended, never reordered or removed.
  std::vector<std::unique_ptr<Pair>> pairs;                     // guarded by mu; highest priority first
  std::optional<size_t> selected;                               // guarded by mu
  std::optional<core::Error> failure;                           // guarded by mu
  bool started = false, closed = false, connectedTold = false;  // guarded by mu
  Clock::time_point startedAt{}, nextCheck{}, lastConsent{}, nextConsent{};  // guarded by mu
  std::optional<TxID> consentTx;                                             // guarded by mu
  // Used only to spread consent checks over time.
  std::minstd_rand jitter{std::random_device{}()};
  std::thread timer;

  // ---- sending ----

  core::Status sendOn(Pair& p, std::span<const uint8_t> b) {
    // UDP pairs send from their base socket to the remote candidate; TCP pairs need the framed
    // connection that connectTCP's task sets.
    if (p.base >= 0) return bases[size_t(p.base)]->conn->SendTo(b, p.cp.Remote.Address, p.cp.Remote.Port);
    if (!p.tcp) return core::Fail("ice: not connected");
    (void)p.tcp->SetWriteDeadline(Clock::now() + kTCPWriteTimeout);
    auto bytes = std::vector<uint8_t>(b.begin(), b.end());
    // The packer runs inside Send, so capturing the local copy by reference is enough.
    return p.tcp->Send(
        {[&bytes](std::vector<uint8_t>& buf) { buf.insert(buf.end(), bytes.begin(), bytes.end()); }});
  }

  std::vector<uint8_t> check(const Pair& p, const TxID& tx, bool nominate) const {
    std::vector<uint8_t> buf;
    stun::newMessage(buf, kBindingRequest, tx);
    // Checks are named REMOTE:LOCAL and signed with the remote password, the form the peer
    // verifies against its own credentials.
    std::string user = remote.ufrag + ":" + local.ufrag;
    stun::newAttr(buf, stun::AttrUsername,
                  std::span(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
    // The priority a peer-reflexive candidate learnt from this check would have.
    uint8_t prio[4];
    // The local preference is bits 8 to 23 of the local candidate's priority, so a peer-reflexive
    // candidate learnt from the check ranks with its base.
    core::PutU32(prio, Priority(CandidateType::PeerReflexive, p.cp.Local.Transport, p.cp.Local.TCP,
                                uint16_t((p.cp.Local.Priority >> 8) & 0xffff)));
    stun::newAttr(buf, stun::AttrPriority, prio);
    stun::newTieBreakerAttr(buf, stun::AttrIceControlling, tieBreaker);
    if (nominate) stun::newAttr(buf, stun::AttrUseCandidate, {});
    stun::pack(buf, remote.password, 0);
    return buf;
  }

  // Sends (or repeats) the pair's check; under mu.
  void sendCheck(Pair& p, Clock::time_point now) {
    // A pair without a transaction starts a new one: counter and retransmission time are reset.
    // Example with RTO 100 ms: sends at 0, 100, 300 and 700 ms as rto doubles after each.
    if (!p.tx) {
      p.tx = newTx();
      p.transmits = 0;
      p.rto = settings.RTO;
    }
    // A TCP pair first needs its connection: the dial is started and the check waits. transmits is
    // not counted, so a slow connect uses no repeats, and the task sets nextSend to now once
    // connected.
    if (p.base < 0 && !p.tcp) {
      connectTCP(p);
      p.nextSend = now + settings.RTO;
      return;
    }
    p.transmits++;
    p.nextSend = now + p.rto;
    p.rto *= 2;
    auto b = check(p, *p.tx, p.nominating);
    (void)sendOn(p, b);
  }

  void connectTCP(Pair& p) {
    if (p.connecting) return;
    p.connecting = true;
    size_t index = 0;
    // The pair is found by index because the task must look it up again under mu; indices stay
    // valid since pairs is only appended to after Start.
    for (size_t i = 0; i < pairs.size(); i++)
      if (pairs[i].get() == &p) index = i;
    p.tcpTask = std::thread([this, index, addr = p.cp.Remote.Address, port = p.cp.Remote.Port] {
      opt::Recover([&] {
        auto conn = net::DialTcp(addr, std::to_string(port), kTCPConnectTimeout);
        std::shared_ptr<rtc::FrameConn> fc;
        {
          std::lock_guard lock(mu);
          auto& pair = *pairs[index];
          // A failed dial, or one that ends after close, fails the pair; waking the timer lets
          // tick count it towards ErrChecksFailed.
          if (!conn || closed) {
            pair.state = State::Failed;
            cv.notify_all();
            return;
          }
          fc = std::make_shared<rtc::FrameConn>(std::move(*conn));
          pair.tcp = fc;
          pair.nextSend = Clock::now();  // the check goes out at once
          cv.notify_all();
        }
        (void)fc->Serve(std::make_shared<tcpSink>(this, index));
      });
    });
  }

  // ---- receiving ----

  void receive(std::span<uint8_t> b, int base, size_t tcpPair, const std::string& ip, int port) {
    // Non-STUN data goes to the Packet handler only if it came on a pair that has succeeded or is
    // selected; anything else is dropped. The handler runs outside mu so it may call back into the
    // agent.
    if (!isSTUN(b)) {
      std::function<void(std::span<uint8_t>)> deliver;
      {
        std::lock_guard lock(mu);
        if (closed || failure) return;
        bool fromPath = false;
        for (size_t i = 0; i < pairs.size(); i++) {
          const auto& p = *pairs[i];
          bool same = base >= 0 ? (p.base == base && p.cp.Remote.Address == ip && p.cp.Remote.Port == port)
                                : i == tcpPair;
          if (same && (p.state == State::Succeeded || (selected && *selected == i))) fromPath = true;
        }
        if (!fromPath) return;
        deliver = handlers.Packet;
      }
      if (deliver) deliver(b);
      return;
    }
    auto m = stun::Parse(b);
    if (!m) return;
    std::unique_lock lock(mu);
    if (closed) return;
    // The request class bits are zero, so OR of method and class equals 1 only for a Binding
    // request.
    if ((m->Method | m->Type) == kBindingRequest) {
      serveRequest(*m, base, tcpPair, ip, port);
    } else if (m->Method == kBindingRequest && (m->Type == kSuccess || m->Type == kErrorClass)) {
      serveResponse(*m, base, ip, port);
    }
    // Notifying after each STUN message wakes gather (waiting for gathering to empty),
    // WaitConnected and the timer, which reacts to a new selection or failure.
    lock.unlock();
    cv.notify_all();
  }

  void serveRequest(const stun::Message& m, int base, size_t tcpPair, const std::string& ip, int port) {
    auto user = m.Attr(stun::AttrUsername);
    std::string_view name(reinterpret_cast<const char*>(user.data()), user.size());
    Pair* p = nullptr;
    if (base < 0) p = pairs[tcpPair].get();
    // Replies go back the way the request came: over the pair's TCP connection, or from the base
    // socket to the sender's address.
    auto reply = [&](const std::function<void(std::vector<uint8_t>&)>& pack) {
      std::vector<uint8_t> out;
      pack(out);
      if (p != nullptr && base < 0) {
        (void)sendOn(*p, out);
      } else if (base >= 0) {
        (void)bases[size_t(base)]->conn->SendTo(out, ip, port);
      }
    };
    // USERNAME must start with our ufrag and a colon, and the message must pass the check with our
    // password; otherwise a 401 error response goes back.
    if (!name.starts_with(local.ufrag + ":") || !m.Check(local.password)) {
      reply([&](std::vector<uint8_t>& out) { stun::Error{m, 401, {}}.Pack(out); });
      return;
    }
    // The mapped address is where the request came from: the UDP source, or the TCP peer address.
    std::string mapped = base >= 0 ? hostPort(ip, port) : (p && p->tcp ? p->tcp->RemoteAddr() : "");
    reply([&](std::vector<uint8_t>& out) { stun::BindingResponse{m, mapped, local.password}.Pack(out); });
    // Before Start there are no remote credentials to check with, so requests are only answered;
    // TCP requests never add pairs.
    if (base < 0 || !started) return;
    // A check from an address we do not know is a peer-reflexive candidate (RFC 8445 7.3.1.3);
    // one on a pair not yet valid is answered with a triggered check of ours.
    for (auto& q : pairs) {
      if (q->base == base && q->cp.Remote.Address == ip && q->cp.Remote.Port == port) {
        // Pairs already in progress or succeeded are left alone; waiting or failed ones are given
        // a fresh, triggered check.
        if (q->state == State::Waiting || q->state == State::Failed) {
          q->state = State::Waiting;
          q->tx.reset();
          q->triggered = true;
        }
        return;
      }
    }
    // No new peer-reflexive pair once one is selected or 100 pairs exist. New pairs go at the end,
    // behind the sorted ones, and take their priority from the request's PRIORITY attribute.
    if (pairs.size() >= kMaxPairs || selected) return;
    auto q = std::make_unique<Pair>();
    q->cp.Local = bases[size_t(base)]->host;
    q->cp.Remote.Type = CandidateType::PeerReflexive;
    q->cp.Remote.Address = ip;
    q->cp.Remote.Port = port;
    q->cp.Remote.Priority = m.AttrUInt(stun::AttrPriority);
    q->cp.Remote.Foundation = "prflx";
    q->base = base;
    q->triggered = true;
    pairs.push_back(std::move(q));
  }

  void serveResponse(const stun::Message& m, int base, const std::string& ip, int port) {
    // Three kinds of transaction are told apart by ID: gathering requests, the consent check, then
    // pair checks.
    if (auto g = gathering.find(m.Tx); g != gathering.end()) {
      if (m.Type == kSuccess) {
        if (auto mapped = xorMapped(m)) addReflexive(g->second.first, g->second.second, *mapped);
      }
      // Any response, success or error, ends the gathering transaction, so gather stops waiting
      // once every server has answered.
      gathering.erase(g);
      return;
    }
    if (consentTx && *consentTx == m.Tx) {
      // Only an authenticated success renews consent; anything else leaves the lapse clock running
      // until ConsentLapse ends the connection.
      if (m.Type == kSuccess && m.Check(remote.password)) {
        lastConsent = Clock::now();
        consentTx.reset();
      }
      return;
    }
    for (size_t i = 0; i < pairs.size(); i++) {
      auto& p = *pairs[i];
      if (!p.tx || *p.tx != m.Tx) continue;
      // Responses must come back from where the check went (RFC 8445 7.2.5.2.1).
      if (base >= 0 && (p.base != base || p.cp.Remote.Address != ip || p.cp.Remote.Port != port)) return;
      if (!m.Check(remote.password)) return;
      p.tx.reset();
      if (m.Type != kSuccess) {
        p.state = State::Failed;
        log.Printf("ice: check failed on {}", p.cp.String());
        return;
      }
      p.state = State::Succeeded;
      // Only the first nominated success selects; the consent clock starts from it, and run tells
      // the Connected handler.
      if (p.nominating && !selected) {
        selected = i;
        lastConsent = Clock::now();
        nextConsent = lastConsent + consentPeriod();
        log.Printf("ice: selected {}", p.cp.String());
      }
      return;
    }
  }

  void addReflexive(int base, const std::string& server, const std::pair<std::string, int>& mapped) {
    const auto& host = bases[size_t(base)]->host;
    // A mapped address equal to the base means no NAT in between, and one already listed adds
    // nothing new.
    if (mapped.first == host.Address && mapped.second == host.Port) return;
    for (const auto& c : locals)
      if (c.Address == mapped.first && c.Port == mapped.second) return;
    Candidate c;
    c.Type = CandidateType::ServerReflexive;
    c.Transport = Protocol::UDP;
    c.Address = mapped.first;
    c.Port = mapped.second;
    // The local preference 65535 minus base index matches the base's host candidate: base 0 gives
    // 65535, base 1 gives 65534.
    c.Priority =
        Priority(CandidateType::ServerReflexive, Protocol::UDP, TCPType::None, uint16_t(65535 - base));
    c.Foundation = foundation(c.Type, c.Transport, host.Address, server);
    c.RelatedAddress = host.Address;
    c.RelatedPort = host.Port;
    locals.push_back(c);
  }

  std::chrono::milliseconds consentPeriod() {
    // RFC 7675 5.1: uniformly within 0.8 to 1.2 times the period.
    std::uniform_real_distribution<double> d(0.8, 1.2);
    // Example: a Consent period of 5000 ms gives a wait between 4000 and 6000 ms.
    return std::chrono::milliseconds(int64_t(double(settings.Consent.count()) * d(jitter)));
  }

  // ---- the timer task ----

  void fail(const core::Error& e) {
    // Only the first failure is kept; later ones are dropped so handlers and callers see one
    // cause.
    if (failure) return;
    failure = e;
    log.Write(e.Text());
  }

  void run() {
    std::unique_lock lock(mu);
    while (!closed) {
      auto now = Clock::now();
      // Ticks run only between Start and a failure; before Start the loop just waits.
      if (started && !failure) tick(now);
      // Tell the user outside the lock.
      if (selected && !connectedTold && !failure) {
        // The flag is set before the handler runs, so Connected is called once and WaitConnected
        // may return while it still runs.
        connectedTold = true;
        auto cp = pairs[*selected]->cp;
        auto h = handlers.Connected;
        lock.unlock();
        cv.notify_all();
        if (h) h(cp);
        lock.lock();
        continue;
      }
      if (failure && handlers.Failed) {
        // The Failed handler is moved out so it is called once, outside the lock.
        auto h = std::move(handlers.Failed);
        handlers.Failed = nullptr;
        auto e = *failure;
        lock.unlock();
        cv.notify_all();
        h(e);
        lock.lock();
        // The loop restarts at once after a handler so a state change during it is seen without a
        // pacing wait.
        continue;
      }
      cv.notify_all();
      // Besides the pacing interval, any notify wakes the loop early.
      cv.wait_for(lock, settings.Pacing);
    }
  }

  void tick(Clock::time_point now) {
    if (selected) {
      auto& p = *pairs[*selected];
      // Lapse is checked before sending, so a peer silent for longer than ConsentLapse fails the
      // agent even with a check due.
      if (now - lastConsent > settings.ConsentLapse) {
        fail(ErrConsentLost);
        return;
      }
      if (now >= nextConsent) {
        nextConsent = now + consentPeriod();
        consentTx = newTx();
        auto b = check(p, *consentTx, false);
        (void)sendOn(p, b);
      }
      return;
    }
    if (now - startedAt > settings.ConnectTimeout) {
      fail(ErrConnectTimeout);
      return;
    }
    // Repeats of checks under way; a check unanswered after its last repeat fails its pair.
    bool anyOpen = false;
    for (auto& p : pairs) {
      if (p->state != State::InProgress) {
        // A pair still counts as open while waiting, in progress, or succeeded but not yet
        // nominated.
        anyOpen = anyOpen || p->state == State::Waiting || (p->state == State::Succeeded && !p->nominating);
        continue;
      }
      anyOpen = true;
      if (now < p->nextSend) continue;
      // The pair fails only after its last send's wait is over, since nextSend was checked above.
      if (p->transmits >= settings.MaxTransmits) {
        p->state = State::Failed;
        p->tx.reset();
        continue;
      }
      sendCheck(*p, now);
    }
    // Nominate the best pair that works (regular nomination, RFC 8445 8.1.1), once.
    bool nominating = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p->nominating; });
    if (!nominating) {
      // The first succeeded pair in list order is nominated; its check restarts as a new
      // transaction with USE-CANDIDATE. Returning skips this tick's new ordinary check.
      for (auto& p : pairs) {
        if (p->state != State::Succeeded) continue;
        p->nominating = true;
        p->state = State::InProgress;
        p->tx.reset();
        sendCheck(*p, now);
        return;
      }
    } else if (std::none_of(pairs.begin(), pairs.end(),
                            [](const auto& p) { return p->nominating && p->state != State::Failed; })) {
      // The nominated pair failed: another may still be nominated.
      for (auto& p : pairs) p->nominating = false;
    }
    // One new check per pacing interval, triggered ones first.
    if (now >= nextCheck) {
      // One new check per Pacing interval: triggered waiting pairs first, then waiting pairs in
      // list order, highest priority first.
      Pair* next = nullptr;
      for (auto& p : pairs)
        if (p->state == State::Waiting && p->triggered) {
          next = p.get();
          break;
        }
      if (next == nullptr)
        for (auto& p : pairs)
          if (p->state == State::Waiting) {
            next = p.get();
            break;
          }
      if (next != nullptr) {
        next->state = State::InProgress;
        next->tx.reset();
        sendCheck(*next, now);
        nextCheck = now + settings.Pacing;
        anyOpen = true;
      }
    }
    // Failure only when every pair has failed; with no pairs at all the agent waits for
    // peer-reflexive pairs until ConnectTimeout.
    if (!anyOpen && !pairs.empty() &&
        std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p->state == State::Failed; }))
      fail(ErrChecksFailed);
  }

  // ---- start and stop ----

  core::Status gather() {
    auto addresses = hostAddresses(settings.Addresses);
    for (size_t i = 0; i < addresses.size(); i++) {
      // Port 0 lets the system pick a port; an address that cannot be bound is logged and skipped,
      // and only no base at all fails.
      auto conn = UDPConn::Listen(addresses[i], 0, settings.UDP);
      if (!conn) {
        log.Printf("ice: {}: {}", addresses[i], conn.error().Text());
        continue;
      }
      auto b = std::make_unique<Base>();
      b->host.Type = CandidateType::Host;
      b->host.Transport = Protocol::UDP;
      b->host.Address = (*conn)->IP();
      b->host.Port = (*conn)->Port();
      // Earlier bases rank higher: the first bound address gets local preference 65535.
      b->host.Priority =
          Priority(CandidateType::Host, Protocol::UDP, TCPType::None, uint16_t(65535 - bases.size()));
      b->host.Foundation = foundation(CandidateType::Host, Protocol::UDP, b->host.Address, "");
      b->conn = std::move(*conn);
      bases.push_back(std::move(b));
    }
    if (bases.empty()) return core::Fail(ErrNoCandidates);
    for (size_t i = 0; i < bases.size(); i++) {
      locals.push_back(bases[i]->host);
      int index = int(i);
      // Callbacks start before the STUN requests go out so responses are not missed; UDP callbacks
      // pass 0 as the TCP pair, which receive ignores when base is 0 or more.
      bases[i]->conn->Start([this, index](std::span<uint8_t> d, const std::string& ip, int port) {
        receive(d, index, 0, ip, port);
      });
    }
    if (settings.TCP) {
      for (size_t i = 0; i < bases.size(); i++) {
        Candidate c;
        c.Type = CandidateType::Host;
        c.Transport = Protocol::TCP;
        c.TCP = TCPType::Active;
        c.Address = bases[i]->host.Address;
        // Active TCP candidates do not listen; port 9 is what RFC 6544 puts in their place.
        c.Port = 9;
        c.Priority = Priority(CandidateType::Host, Protocol::TCP, TCPType::Active, uint16_t(65535 - i));
        c.Foundation = foundation(c.Type, c.Transport, c.Address, "");
        locals.push_back(c);
      }
    }
    // Server-reflexive candidates: one Binding request per base and server, answered or not
    // within the gathering time.
    std::unique_lock lock(mu);
    for (const auto& server : settings.STUNServers) {
      for (size_t i = 0; i < bases.size(); i++) {
        auto to = resolve(server, isV6(bases[i]->host.Address));
        if (!to) {
          log.Printf("ice: STUN server {} not resolved", server);
          continue;
        }
        auto tx = newTx();
        std::vector<uint8_t> req;
        // Requests to STUN servers carry no credentials, only a fingerprint, and their IDs map
        // back to the base and server in gathering.
        stun::newMessage(req, kBindingRequest, tx);
        stun::newFingerprint(req, 0);
        gathering[tx] = {int(i), server};
        (void)bases[i]->conn->SendTo(req, to->first, to->second);
      }
    }
    // Returns once every request is answered or GatherTimeout ends; leftovers are cleared so late
    // answers match nothing.
    cv.wait_for(lock, settings.GatherTimeout, [&] { return gathering.empty(); });
    gathering.clear();
    return {};
  }

  void close() {
    std::vector<std::shared_ptr<rtc::FrameConn>> tcps;
    {
      std::lock_guard lock(mu);
      // A second Close returns at once.
      if (closed) return;
      closed = true;
      for (auto& p : pairs)
        if (p->tcp) tcps.push_back(p->tcp);
    }
    cv.notify_all();
    // The timer is joined before the sockets close so it never sends on a closed socket.
    if (timer.joinable()) timer.join();
    for (auto& b : bases) b->conn->Close();
    // Shutdown makes the TCP readers' Serve calls return so their tasks can be joined; tasks are
    // moved out under mu and joined outside it, since a dialing task locks mu before it ends.
    for (auto& t : tcps) t->Shutdown();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu);
      for (auto& p : pairs)
        if (p->tcpTask.joinable()) tasks.push_back(std::move(p->tcpTask));
    }
    for (auto& t : tasks) t.join();
    for (auto& t : tcps) (void)t->Close();
  }
};

core::Result<std::shared_ptr<Agent>> Agent::New(AgentSettings settings, AgentHandlers handlers,
                                                opt::Logger log) {
  auto p = std::make_unique<impl>();
  p->settings = std::move(settings);
  p->handlers = std::move(handlers);
  p->log = std::move(log);
  // RFC 8445 5.3: at least 24 bits of randomness in the ufrag, 128 in the password.
  p->local.ufrag = opt::NewID(8);
  auto pw = opt::NewID(24);
  p->local.password = stun::Bytes(pw.begin(), pw.end());
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&p->tieBreaker), sizeof p->tieBreaker) != 1)
    return core::Fail("ice: random source failed");
  // A failed gather closes the impl so bases already bound are released.
  if (auto st = p->gather(); !st) {
    p->close();
    return core::Fail(st.error());
  }
  auto raw = p.get();
  std::shared_ptr<Agent> a(new Agent(std::move(p)));
  a->local_ = raw->local;
  // The timer task starts only after gathering succeeded, and uses the impl, which the Agent owns
  // until Close joins the task.
  raw->timer = std::thread([raw] { opt::Recover([raw] { raw->run(); }); });
  return a;
}

Agent::Agent(std::unique_ptr<impl> p) : p_(std::move(p)) {}

Agent::~Agent() {
  (void)Close();
}

std::vector<Candidate> Agent::LocalCandidates() const {
  std::lock_guard lock(p_->mu);
  return p_->locals;
}

core::Status Agent::Start(stun::Creds remote, std::vector<Candidate> candidates) {
  if (remote.ufrag.empty() || remote.password.empty()) return core::Fail(ErrNoRemoteCreds);
  {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return core::Fail(ErrAgentClosed);
    if (p_->started) return core::Fail("ice: already started");
    p_->remote = std::move(remote);
    for (const auto& r : candidates) {
      for (size_t i = 0; i < p_->bases.size(); i++) {
        const auto& host = p_->bases[i]->host;
        // Each remote UDP candidate is paired with every base of the same address family; a colon
        // in the address marks IPv6.
        if (r.Transport != Protocol::UDP || isV6(r.Address) != isV6(host.Address)) continue;
        auto pair = std::make_unique<impl::Pair>();
        pair->cp = {host, r};
        pair->base = int(i);
        p_->pairs.push_back(std::move(pair));
      }
      // Remote passive TCP candidates pair with our active TCP candidates of the same family; base
      // stays -1.
      if (r.Transport == Protocol::TCP && r.TCP == TCPType::Passive) {
        for (const auto& l : p_->locals) {
          if (l.Transport != Protocol::TCP || isV6(r.Address) != isV6(l.Address)) continue;
          auto pair = std::make_unique<impl::Pair>();
          pair->cp = {l, r};
          p_->pairs.push_back(std::move(pair));
        }
      }
    }
    // Highest priority first, equal priorities in the order they were formed. Sorted through
    // indices: a stable sort of the owning pointers needs libstdc++'s deprecated temporary buffer.
    std::vector<size_t> order(p_->pairs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      auto pa = p_->pairs[a]->cp.Priority(), pb = p_->pairs[b]->cp.Priority();
      // Higher pair priority first; equal priorities keep their forming order through the index
      // tie-break.
      return pa != pb ? pa > pb : a < b;
    });
    {
      decltype(p_->pairs) sorted;
      sorted.reserve(order.size());
      for (size_t i : order) sorted.push_back(std::move(p_->pairs[i]));
      p_->pairs = std::move(sorted);
    }
    // The list is cut after sorting, so the 100 highest priority pairs remain.
    if (p_->pairs.size() > kMaxPairs) p_->pairs.resize(kMaxPairs);
    if (p_->pairs.empty()) p_->log.Write("ice: no candidate pair; waiting for the remote side's checks");
    p_->started = true;
    p_->startedAt = Clock::now();
  }
  p_->cv.notify_all();
  return {};
}

core::Status Agent::WaitConnected(std::stop_token stop) {
  std::unique_lock lock(p_->mu);
  // A stop request ends the wait with none of the three conditions set, which gives
  // ErrAgentClosed.
  p_->cv.wait(lock, stop, [&] { return p_->connectedTold || p_->failure || p_->closed; });
  if (p_->failure) return core::Fail(*p_->failure);
  if (p_->closed) return core::Fail(ErrAgentClosed);
  if (!p_->connectedTold) return core::Fail(ErrAgentClosed);
  return {};
}

std::optional<CandidatePair> Agent::Selected() const {
  std::lock_guard lock(p_->mu);
  if (!p_->selected) return std::nullopt;
  return p_->pairs[*p_->selected]->cp;
}

core::Status Agent::Send(const opt::PackFuncs& packers) {
  std::lock_guard lock(p_->mu);
  if (p_->failure) return core::Fail(*p_->failure);
  if (p_->closed) return core::Fail(ErrAgentClosed);
  if (!p_->selected) return core::Fail(ErrNoSelectedPair);
  auto& p = *p_->pairs[*p_->selected];
  // On TCP the packers go to the framed connection as one send; on UDP each packer becomes its own
  // datagram, and the first error stops the rest.
  if (p.base < 0) {
    (void)p.tcp->SetWriteDeadline(Clock::now() + kTCPWriteTimeout);
    return p.tcp->Send(packers);
  }
  std::vector<uint8_t> buf;
  for (const auto& pack : packers) {
    buf.clear();
    pack(buf);
    if (auto st = p_->sendOn(p, buf); !st) return st;
  }
  return {};
}

core::Status Agent::Close() {
  p_->close();
  return {};
}

std::string Agent::LocalAddr() const {
  auto s = Selected();
  return s ? hostPort(s->Local.Address, s->Local.Port) : "";
}

std::string Agent::RemoteAddr() const {
  auto s = Selected();
  return s ? hostPort(s->Remote.Address, s->Remote.Port) : "";
}

// Read always fails, and the deadline setters below do nothing.
core::Result<size_t> Agent::Read(std::span<uint8_t>) {
  // Packets are pushed to the Packet handler as they arrive.
  return core::Fail("ice: packets go to the handler");
}

core::Status Agent::SetDeadline(opt::Deadline) {
  return {};
}
core::Status Agent::SetReadDeadline(opt::Deadline) {
  return {};
}
core::Status Agent::SetWriteDeadline(opt::Deadline) {
  return {};
}

core::Result<size_t> Agent::Write(std::span<const uint8_t> buf) {
  std::vector<uint8_t> copy(buf.begin(), buf.end());
  // The whole buffer goes out as one packet; on success all of it counts as written.
  auto st = Send({[&copy](std::vector<uint8_t>& b) { b.insert(b.end(), copy.begin(), copy.end()); }});
  if (!st) return core::Fail(st.error());
  return buf.size();
}

}  // namespace rtclib::ice
