// libnice's STUN library as the remote ICE agent, over UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtclib/stun/agent.h"
#include "rtclib/stun/binding_request.h"
#include "rtclib/stun/writer.h"

namespace rtclib::stun {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

const Creds kLocal{"localufrag", bytes("localpassword0123456789")};
const Creds kRemote{"remoteufrag", bytes("remotepassword")};

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &n);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  const sockaddr_in& Addr() const { return addr_; }

  void SendTo(std::span<const uint8_t> b, const sockaddr_in& to) const {
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(b.size()));
  }
  // One datagram; empty after a 5-second safety limit (the peer answers at once).
  Bytes Recv(sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    Bytes b(2048);
    sockaddr_in src{};
    socklen_t n = sizeof src;
    ssize_t r = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&src), &n);
    b.resize(r < 0 ? 0 : size_t(r));
    if (from) *from = src;
    return b;
  }

 private:
  int fd_;
  sockaddr_in addr_{};
};

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Our side of the UDP exchange: sends to the address the packet came from.
class UDPConn : public opt::PacketConn {
 public:
  UDPConn(const Socket& s, sockaddr_in peer) : s_(s), peer_(peer) {}
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return addrText(s_.Addr()); }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not used"); }
  std::string RemoteAddr() const override { return addrText(peer_); }
  core::Status Send(const opt::PackFuncs& packers) override {
    for (const auto& p : packers) {
      Bytes b;
      p(b);
      s_.SendTo(b, peer_);
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not used"); }

 private:
  const Socket& s_;
  sockaddr_in peer_;
};

// libnice's agent in the media server's place: controlling, short-term credentials, FINGERPRINT.
struct Nice {
  static constexpr uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,        STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                        STUN_ATTRIBUTE_ERROR_CODE,      STUN_ATTRIBUTE_PRIORITY,
                                        STUN_ATTRIBUTE_USE_CANDIDATE,   STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                        STUN_ATTRIBUTE_FINGERPRINT,     STUN_ATTRIBUTE_ICE_CONTROLLED,
                                        STUN_ATTRIBUTE_ICE_CONTROLLING, 0};
  StunAgent agent{};
  std::string username = "remoteufrag:localufrag";  // what our requests carry
  Bytes password = kRemote.password;
  StunDefaultValidaterData creds[2] = {};

  Nice() {
    stun_agent_init(
        &agent, kKnown, STUN_COMPATIBILITY_RFC5389,
        StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
    creds[0] = {reinterpret_cast<uint8_t*>(username.data()), username.size(), password.data(),
                password.size()};
  }

  StunValidationStatus Validate(StunMessage& msg, std::span<const uint8_t> b) {
    return stun_agent_validate(&agent, &msg, b.data(), b.size(), stun_agent_default_validater, creds);
  }

  // A connectivity check to us, signed with key.
  Bytes Check(std::span<uint8_t> buf, const Bytes& key, uint32_t priority) {
    StunMessage msg;
    std::string user = "localufrag:remoteufrag";
    size_t n = stun_usage_ice_conncheck_create(
        &agent, &msg, buf.data(), buf.size(), reinterpret_cast<const uint8_t*>(user.data()), user.size(),
        key.data(), key.size(), true, true, priority, 0x0102030405060708ULL, nullptr,
        STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    return Bytes(buf.begin(), buf.begin() + n);
  }
};

// libnice checks us; we answer, authorize and check back; libnice validates both and answers.
TEST(StunInterop, ConnectivityCheckBothWays) {
  Socket ours, theirs;
  Nice nice;
  Agent agent;
  agent.SetLocal(kLocal);
  agent.SetRemote(kRemote);
  std::vector<Agent::ConnPtr> switched;
  agent.GotConn = [&](const Agent::ConnPtr& c) { switched.push_back(c); };

  uint8_t reqBuf[1024];  // libnice keeps the request's key by reference until the response
  theirs.SendTo(nice.Check(reqBuf, kLocal.password, 0x6e0001ff), ours.Addr());
  sockaddr_in from{};
  Bytes in = ours.Recv(&from);
  ASSERT_FALSE(in.empty());
  auto conn = std::make_shared<UDPConn>(ours, from);
  ASSERT_TRUE(agent.ServePacket(conn, in));
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_FALSE(agent.Offline());

  // Our response: integrity, fingerprint and the mapped address as libnice reads them.
  Bytes resp = theirs.Recv();
  StunMessage msg;
  ASSERT_EQ(nice.Validate(msg, resp), STUN_VALIDATION_SUCCESS);
  EXPECT_EQ(stun_message_get_class(&msg), STUN_RESPONSE);
  sockaddr_storage mapped{};
  socklen_t mappedLen = sizeof mapped;
  ASSERT_EQ(stun_usage_ice_conncheck_process(&msg, &mapped, &mappedLen, STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_SUCCESS);
  EXPECT_EQ(addrText(*reinterpret_cast<sockaddr_in*>(&mapped)), addrText(theirs.Addr()));

  // Our triggered check, as the controlled side.
  Bytes ownCheck = theirs.Recv();
  StunMessage req;
  ASSERT_EQ(nice.Validate(req, ownCheck), STUN_VALIDATION_SUCCESS);
  EXPECT_EQ(stun_message_get_class(&req), STUN_REQUEST);
  EXPECT_EQ(stun_usage_ice_conncheck_priority(&req), DefaultPriority);
  EXPECT_FALSE(stun_usage_ice_conncheck_use_candidate(&req)) << "a controlled agent nominates nothing";
  uint64_t tie = 0;
  EXPECT_EQ(stun_message_find64(&req, STUN_ATTRIBUTE_ICE_CONTROLLED, &tie), STUN_MESSAGE_RETURN_SUCCESS);

  // libnice's answer to it verifies with the remote password and is ignored by the agent.
  uint8_t replyBuf[1024];
  size_t replyLen = sizeof replyBuf;
  StunMessage reply;
  bool control = true;
  ASSERT_EQ(
      stun_usage_ice_conncheck_create_reply(&nice.agent, &req, &reply, replyBuf, &replyLen, &mapped,
                                            mappedLen, &control, 1, STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
      STUN_USAGE_ICE_RETURN_SUCCESS);
  auto parsed = Parse(std::span<const uint8_t>(replyBuf, replyLen));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Check(kRemote.password));
  EXPECT_EQ(parsed->Tx, Parse(ownCheck)->Tx);
  theirs.SendTo(std::span<const uint8_t>(replyBuf, replyLen), ours.Addr());
  Bytes replyIn = ours.Recv();
  ASSERT_TRUE(agent.ServePacket(conn, replyIn));
  EXPECT_EQ(switched.size(), 1u);
}

// A check signed with another password gets a 401 that libnice accepts as the answer.
TEST(StunInterop, UnauthorizedCheck) {
  Socket ours, theirs;
  Nice nice;
  Agent agent;
  agent.SetLocal(kLocal);
  agent.SetRemote(kRemote);

  uint8_t reqBuf[1024];
  Bytes wrong = bytes("not the password");
  theirs.SendTo(nice.Check(reqBuf, wrong, 100), ours.Addr());
  sockaddr_in from{};
  Bytes in = ours.Recv(&from);
  ASSERT_TRUE(agent.ServePacket(std::make_shared<UDPConn>(ours, from), in));
  EXPECT_TRUE(agent.Offline());

  Bytes resp = theirs.Recv();
  StunMessage msg;
  StunValidationStatus v = nice.Validate(msg, resp);
  ASSERT_NE(v, STUN_VALIDATION_NOT_STUN);
  ASSERT_NE(v, STUN_VALIDATION_INCOMPLETE_STUN);
  EXPECT_EQ(stun_message_get_class(&msg), STUN_ERROR);
  int code = 0;
  ASSERT_EQ(stun_message_find_error(&msg, &code), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_EQ(code, 401);
  EXPECT_FALSE(stun_message_has_attribute(&msg, STUN_ATTRIBUTE_MESSAGE_INTEGRITY));
}

// libnice's verdict on requests we write: it must refuse a wrong key and changed bytes.
TEST(StunInterop, LibniceValidatesOurRequests) {
  constexpr size_t kPriorityValue = 64;
  struct Case {
    const char* name;
    Bytes key;
    bool flip;      // change a PRIORITY byte
    bool refinger;  // then write a fresh FINGERPRINT, so that only the integrity is wrong
    StunValidationStatus want;
  } cases[] = {
      {"signed with the remote password", kRemote.password, false, false, STUN_VALIDATION_SUCCESS},
      {"signed with another password", bytes("other"), false, false, STUN_VALIDATION_UNAUTHORIZED},
      {"changed byte", kRemote.password, true, false, STUN_VALIDATION_BAD_REQUEST},
      {"changed byte, fresh fingerprint", kRemote.password, true, true, STUN_VALIDATION_UNAUTHORIZED},
  };
  for (const auto& c : cases) {
    Nice nice;
    Bytes b;
    BindingRequest{bytes("remoteufrag:localufrag"), DefaultPriority, true, c.key, {}, {}}.Pack(b);
    ASSERT_EQ(Parse(b)->AttrUInt(AttrPriority), DefaultPriority);
    if (c.flip) b[kPriorityValue] ^= 0x01;
    if (c.refinger) {
      b.resize(b.size() - 8);
      newFingerprint(b, 0);
    }
    StunMessage msg;
    EXPECT_EQ(nice.Validate(msg, b), c.want) << c.name;
  }
}

// Both roles and both role conflicts against libnice's ICE usage: its check and its reply to
// ours decide who controls, and our next check must claim that role.
TEST(StunInterop, RolesAndConflictsAgainstLibnice) {
  struct Case {
    const char* name;
    bool ourControlling;   // the role we start in
    bool niceControlling;  // libnice's role
    uint64_t niceTie;      // ours is 1 << 32
    bool conflict;         // we answer libnice's check with a 487: libnice is to turn
    bool wantControlling;  // our role afterwards
  } cases[] = {
      {"we controlled, libnice controlling", false, true, 1, false, false},
      {"we controlling, libnice controlled", true, false, 1, false, true},
      // libnice checks us first, so our side decides: the larger tie-breaker controls.
      {"both controlled, ours larger", false, false, 1, false, true},
      {"both controlling, ours larger", true, true, 1, true, true},
      {"both controlled, libnice's larger", false, false, ~0ULL, true, false},
      {"both controlling, libnice's larger", true, true, ~0ULL, false, false},
  };
  constexpr uint64_t kOurTie = uint64_t(1) << 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket ours, theirs;
    Nice nice;
    Agent agent(AgentSettings{.Controlling = c.ourControlling, .TieBreaker = kOurTie});
    agent.SetLocal(kLocal);
    agent.SetRemote(kRemote);

    uint8_t reqBuf[1024];
    StunMessage check;
    std::string user = "localufrag:remoteufrag";
    size_t n = stun_usage_ice_conncheck_create(
        &nice.agent, &check, reqBuf, sizeof reqBuf, reinterpret_cast<const uint8_t*>(user.data()),
        user.size(), kLocal.password.data(), kLocal.password.size(), c.niceControlling, c.niceControlling,
        100, c.niceTie, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    theirs.SendTo(std::span<const uint8_t>(reqBuf, n), ours.Addr());
    sockaddr_in from{};
    Bytes in = ours.Recv(&from);
    auto conn = std::make_shared<UDPConn>(ours, from);
    ASSERT_TRUE(agent.ServePacket(conn, in));

    // libnice's verdict on our answer.
    Bytes answer = theirs.Recv();
    StunMessage msg;
    ASSERT_EQ(nice.Validate(msg, answer), STUN_VALIDATION_SUCCESS);
    sockaddr_storage mapped{};
    socklen_t mappedLen = sizeof mapped;
    auto verdict =
        stun_usage_ice_conncheck_process(&msg, &mapped, &mappedLen, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    EXPECT_EQ(verdict, c.conflict ? STUN_USAGE_ICE_RETURN_ROLE_CONFLICT : STUN_USAGE_ICE_RETURN_SUCCESS);
    if (c.conflict) {
      std::memcpy(&mapped, &ours.Addr(), sizeof(sockaddr_in));
      mappedLen = sizeof(sockaddr_in);
      // The winner keeps its role; we ping in ours, which libnice now accepts.
      ASSERT_TRUE(agent.Ping(*conn));
    }

    // Our check: the role we hold, nominating only when controlling; libnice's reply to it
    // reports no conflict.
    Bytes ownCheck = theirs.Recv();
    StunMessage req;
    ASSERT_EQ(nice.Validate(req, ownCheck), STUN_VALIDATION_SUCCESS);
    uint64_t tie = 0;
    EXPECT_EQ(
        stun_message_find64(
            &req, c.wantControlling ? STUN_ATTRIBUTE_ICE_CONTROLLING : STUN_ATTRIBUTE_ICE_CONTROLLED, &tie),
        STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(tie, kOurTie);
    EXPECT_EQ(stun_usage_ice_conncheck_use_candidate(&req), c.wantControlling);
    EXPECT_EQ(agent.Controlling(), c.wantControlling);
    uint8_t replyBuf[1024];
    size_t replyLen = sizeof replyBuf;
    StunMessage reply;
    bool control = !c.wantControlling;
    EXPECT_EQ(stun_usage_ice_conncheck_create_reply(&nice.agent, &req, &reply, replyBuf, &replyLen, &mapped,
                                                    mappedLen, &control, c.niceTie,
                                                    STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    EXPECT_EQ(control, !c.wantControlling);
  }
}

// libnice in the controlled role answers our controlled check with a 487 when our tie-breaker
// is the larger: we take the controlling role and check again at once.
TEST(StunInterop, LibniceRoleConflictTurnsUsControlling) {
  Socket ours, theirs;
  Nice nice;
  Agent agent(AgentSettings{.TieBreaker = ~0ULL});
  agent.SetLocal(kLocal);
  agent.SetRemote(kRemote);
  auto conn = std::make_shared<UDPConn>(ours, theirs.Addr());
  ASSERT_TRUE(agent.Ping(*conn));

  Bytes ping = theirs.Recv();
  StunMessage req;
  ASSERT_EQ(nice.Validate(req, ping), STUN_VALIDATION_SUCCESS);
  uint8_t replyBuf[1024];
  size_t replyLen = sizeof replyBuf;
  StunMessage reply;
  bool control = false;
  sockaddr_storage src{};
  std::memcpy(&src, &ours.Addr(), sizeof(sockaddr_in));
  ASSERT_EQ(stun_usage_ice_conncheck_create_reply(&nice.agent, &req, &reply, replyBuf, &replyLen, &src,
                                                  sizeof(sockaddr_in), &control, 1,
                                                  STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_ROLE_CONFLICT);
  EXPECT_FALSE(control) << "libnice keeps its role";
  theirs.SendTo(std::span<const uint8_t>(replyBuf, replyLen), ours.Addr());
  ASSERT_TRUE(agent.ServePacket(conn, ours.Recv()));
  EXPECT_TRUE(agent.Controlling());

  Bytes again = theirs.Recv();
  StunMessage req2;
  ASSERT_EQ(nice.Validate(req2, again), STUN_VALIDATION_SUCCESS);
  uint64_t tie = 0;
  EXPECT_EQ(stun_message_find64(&req2, STUN_ATTRIBUTE_ICE_CONTROLLING, &tie), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_TRUE(stun_usage_ice_conncheck_use_candidate(&req2));
  replyLen = sizeof replyBuf;
  EXPECT_EQ(stun_usage_ice_conncheck_create_reply(&nice.agent, &req2, &reply, replyBuf, &replyLen, &src,
                                                  sizeof(sockaddr_in), &control, 1,
                                                  STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_SUCCESS);
}

}  // namespace
}  // namespace rtclib::stun
