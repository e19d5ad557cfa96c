#include "rtclib/stun/agent.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/log.h"
#include "rtclib/stun/binding_request.h"
#include "rtclib/stun/error_response.h"
#include "rtclib/stun/errors.h"

namespace rtclib::stun {
namespace {

using namespace std::chrono_literals;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A connection that packs what is sent into separate packets, or fails every send.
class RecordingConn : public opt::PacketConn {
 public:
  explicit RecordingConn(std::string remote = "127.0.0.1:40000") : remote_(std::move(remote)) {}

  std::vector<Bytes> Sent;
  std::optional<core::Error> Fail;

  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:3478"; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("not readable"); }
  std::string RemoteAddr() const override { return remote_; }
  core::Status Send(const opt::PackFuncs& packers) override {
    if (Fail) return core::Fail(*Fail);
    for (const auto& p : packers) {
      Bytes b;
      p(b);
      Sent.push_back(std::move(b));
    }
    return {};
  }
  core::Status SetDeadline(opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("not writable"); }

 private:
  std::string remote_;
};

const Creds kLocal{"localufrag", bytes("localpassword0123456789")};
const Creds kRemote{"remoteufrag", bytes("remotepassword")};

// An agent after negotiation, on a clock the test moves.
struct Fixture {
  AgentSettings::Clock::time_point now = AgentSettings::Clock::time_point(100h);
  Agent agent;
  std::vector<std::shared_ptr<opt::PacketConn>> switched;

  explicit Fixture(bool controlling = false, uint64_t tieBreaker = 1000)
      : agent(AgentSettings{
            .Now = [this] { return now; }, .Controlling = controlling, .TieBreaker = tieBreaker}) {
    agent.SetLocal(kLocal);
    agent.SetRemote(kRemote);
    agent.GotConn = [this](const Agent::ConnPtr& c) { switched.push_back(c); };
  }
};

// A check from the remote side as the media server sends it: controlling, signed with our
// password.
Bytes check(uint32_t priority, Bytes key = kLocal.password, bool controlled = false, uint64_t tie = 0,
            std::string_view username = "localufrag:remoteufrag") {
  Bytes b;
  BindingRequest{bytes(username), priority, controlled, std::move(key), tie, {}}.Pack(b);
  return b;
}

Message parsed(const Bytes& b) {
  auto m = Parse(b);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Message{};
}

TEST(StunAgent, NoCredentials) {
  Agent agent;
  auto conn = std::make_shared<RecordingConn>();
  EXPECT_TRUE(agent.Offline());
  EXPECT_EQ(agent.Ping(*conn).error(), ErrNoCreds);
  EXPECT_EQ(agent.ServePacket(conn, check(100)).error(), ErrNoCreds);
  agent.SetLocal(kLocal);
  agent.SetRemote(Creds{"remoteufrag", {}});  // an empty password is no password
  EXPECT_EQ(agent.ServePacket(conn, check(100)).error(), ErrNoCreds);
  EXPECT_TRUE(conn->Sent.empty());
}

TEST(StunAgent, Ping) {
  Fixture f;
  RecordingConn conn;
  ASSERT_TRUE(f.agent.Ping(conn));
  ASSERT_EQ(conn.Sent.size(), 1u);
  Message m = parsed(conn.Sent[0]);
  EXPECT_EQ(m.Method | m.Type, 0x0001);
  EXPECT_EQ(std::string(m.Attr(AttrUsername).begin(), m.Attr(AttrUsername).end()), "remoteufrag:localufrag");
  EXPECT_EQ(m.AttrUInt(AttrPriority), DefaultPriority);
  EXPECT_TRUE(m.Has(AttrIceControlled));
  EXPECT_FALSE(m.Has(AttrUseCandidate)) << "a controlled agent nominates nothing";
  EXPECT_EQ(core::U64(m.Attr(AttrIceControlled)), 1000u) << "the agent's own tie-breaker";
  EXPECT_TRUE(m.Check(kRemote.password));

  Fixture controlling(true);
  RecordingConn other;
  ASSERT_TRUE(controlling.agent.Ping(other));
  Message c = parsed(other.Sent[0]);
  EXPECT_TRUE(c.Has(AttrIceControlling));
  EXPECT_TRUE(c.Has(AttrUseCandidate));

  conn.Fail = core::Error("write: broken pipe");
  EXPECT_EQ(f.agent.Ping(conn).error(), *conn.Fail);
}

// An authorized check is answered with a signed response for the connection's address and
// triggers our own check in our one role; a check claiming our role is a conflict that the
// larger tie-breaker (ours is 1000) wins (RFC 8445 section 7.3.1.1).
TEST(StunAgent, AnswersAuthorizedCheckInOneRole) {
  struct Case {
    const char* name;
    bool controlling;  // we start so
    bool remoteControlled;
    uint64_t remoteTie;
    bool conflict;         // answered with a 487 instead
    bool wantControlling;  // our role afterwards
  } cases[] = {
      {"controlled, remote controlling", false, false, 5000, false, false},
      {"controlling, remote controlled", true, true, 5000, false, true},
      {"both controlled, ours larger", false, true, 999, false, true},
      {"both controlled, ours equal", false, true, 1000, false, true},
      {"both controlled, theirs larger", false, true, 1001, true, false},
      {"both controlling, ours larger", true, false, 999, true, true},
      {"both controlling, ours equal", true, false, 1000, true, true},
      {"both controlling, theirs larger", true, false, 1001, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.controlling);
    auto conn = std::make_shared<RecordingConn>("192.0.2.1:32853");
    Bytes req = check(1000, kLocal.password, c.remoteControlled, c.remoteTie);
    ASSERT_TRUE(f.agent.ServePacket(conn, req));
    EXPECT_EQ(f.agent.Controlling(), c.wantControlling);
    Message resp = parsed(conn->Sent.at(0));
    EXPECT_EQ(resp.Tx, parsed(req).Tx);
    EXPECT_TRUE(resp.Check(kLocal.password));
    // A refused check is a live, authenticated peer all the same.
    EXPECT_FALSE(f.agent.Offline());
    if (c.conflict) {
      EXPECT_EQ(resp.Method | resp.Type, 0x0111);
      EXPECT_EQ(Bytes(resp.Attr(AttrErrorCode).begin(), resp.Attr(AttrErrorCode).end()),
                (Bytes{0, 0, 4, 87}));
      EXPECT_EQ(conn->Sent.size(), 1u);
      EXPECT_TRUE(f.switched.empty());
      continue;
    }
    ASSERT_EQ(conn->Sent.size(), 2u);
    EXPECT_EQ(resp.Method | resp.Type, 0x0101);
    EXPECT_EQ(Bytes(resp.Attr(AttrXorMappedAddress).begin(), resp.Attr(AttrXorMappedAddress).end()),
              (Bytes{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));

    Message own = parsed(conn->Sent[1]);
    EXPECT_EQ(own.Method | own.Type, 0x0001);
    EXPECT_TRUE(own.Has(c.wantControlling ? AttrIceControlling : AttrIceControlled));
    EXPECT_EQ(own.Has(AttrUseCandidate), c.wantControlling);
    EXPECT_TRUE(own.Check(kRemote.password));
    EXPECT_FALSE(f.agent.Offline());
    ASSERT_EQ(f.switched.size(), 1u);
    EXPECT_EQ(f.switched[0], conn);
  }
}

// A signed 487 to one of our checks turns the role that check claimed, once, and checks again.
TEST(StunAgent, TakesTheOtherRoleOnRoleConflict) {
  Fixture f;
  auto conn = std::make_shared<RecordingConn>();
  ASSERT_TRUE(f.agent.Ping(*conn));
  ASSERT_TRUE(f.agent.Ping(*conn));
  Message first = parsed(conn->Sent[0]), second = parsed(conn->Sent[1]);
  auto conflict = [](const Message& req, Bytes key) {
    Bytes b;
    Error{req, 487, std::move(key)}.Pack(b);
    return b;
  };
  Bytes stranger;
  BindingRequest{bytes("x:y"), 1, true, {}, {}, {}}.Pack(stranger);

  EXPECT_EQ(f.agent.ServePacket(conn, conflict(first, {})).error(), ErrBadMessageIntegrity) << "unsigned";
  EXPECT_EQ(f.agent.ServePacket(conn, conflict(first, kLocal.password)).error(), ErrBadMessageIntegrity)
      << "signed with our own password";
  ASSERT_TRUE(f.agent.ServePacket(conn, conflict(parsed(stranger), kRemote.password))) << "not our check";
  EXPECT_FALSE(f.agent.Controlling());
  EXPECT_EQ(conn->Sent.size(), 2u);

  ASSERT_TRUE(f.agent.ServePacket(conn, conflict(first, kRemote.password)));
  EXPECT_TRUE(f.agent.Controlling());
  ASSERT_EQ(conn->Sent.size(), 3u);
  Message again = parsed(conn->Sent[2]);
  EXPECT_TRUE(again.Has(AttrIceControlling));
  EXPECT_TRUE(again.Has(AttrUseCandidate));
  // The conflict over the second check, sent in the old role, is answered already.
  ASSERT_TRUE(f.agent.ServePacket(conn, conflict(second, kRemote.password)));
  EXPECT_TRUE(f.agent.Controlling());
  EXPECT_EQ(conn->Sent.size(), 3u);
}

// Unauthenticated checks get a 401 without integrity and change nothing.
TEST(StunAgent, RefusesUnauthorizedCheck) {
  Bytes unsignedCheck = check(100, {});
  Bytes otherPassword = check(100, bytes("not our password"));
  // Signed with the remote side's own password: a reflected check of ours.
  Bytes reflected = check(100, kRemote.password);
  // Signed with our password, but for another ufrag than ours.
  Bytes otherUfrag = check(100, kLocal.password, false, 0, "otherufrag:remoteufrag");
  Bytes noColon = check(100, kLocal.password, false, 0, "localufrag");
  for (const Bytes* req : {&unsignedCheck, &otherPassword, &reflected, &otherUfrag, &noColon}) {
    Fixture f;
    auto conn = std::make_shared<RecordingConn>();
    ASSERT_TRUE(f.agent.ServePacket(conn, *req));
    ASSERT_EQ(conn->Sent.size(), 1u);
    Message e = parsed(conn->Sent[0]);
    EXPECT_EQ(e.Method | e.Type, 0x0111);
    EXPECT_EQ(e.Tx, parsed(*req).Tx);
    EXPECT_EQ(Bytes(e.Attr(AttrErrorCode).begin(), e.Attr(AttrErrorCode).end()), (Bytes{0, 0, 4, 1}));
    EXPECT_TRUE(e.Integrity().empty());
    EXPECT_EQ(core::U16(std::span(conn->Sent[0]).last(8)), AttrFingerprint);
    EXPECT_TRUE(f.agent.Offline());
    EXPECT_TRUE(f.switched.empty());
  }
}

TEST(StunAgent, FollowsHighestPriority) {
  Fixture f;
  auto a = std::make_shared<RecordingConn>("127.0.0.1:1");
  auto b = std::make_shared<RecordingConn>("127.0.0.1:2");
  struct Step {
    std::shared_ptr<RecordingConn> conn;
    uint32_t priority;
    size_t wantSwitches;
  } steps[] = {
      {a, 100, 1}, {b, 50, 1},  // lower: stays on a
      {b, 100, 1},              // equal: stays on a
      {a, 150, 1},              // higher on the current one: no switch
      {b, 151, 2}, {a, 0, 2},   // priority 0 never wins
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(f.agent.ServePacket(s.conn, check(s.priority)));
    EXPECT_EQ(f.switched.size(), s.wantSwitches) << s.priority;
  }
  EXPECT_EQ(f.switched[0], a);
  EXPECT_EQ(f.switched[1], b);
  // Every check was answered on the connection it came from.
  EXPECT_EQ(Parse(b->Sent.back())->Type, ClassSuccess);
}

// Checks every second trigger one request per 5 seconds; the last one keeps the agent online
// for 65 seconds.
TEST(StunAgent, TriggeredRequestsAndLiveness) {
  Fixture f;
  auto conn = std::make_shared<RecordingConn>();
  auto start = f.now;
  std::vector<int> triggeredAt;
  for (int s = 0; s <= 12; s++) {
    f.now = start + std::chrono::seconds(s);
    size_t before = conn->Sent.size();
    ASSERT_TRUE(f.agent.ServePacket(conn, check(100)));
    if (conn->Sent.size() - before == 2) triggeredAt.push_back(s);
  }
  EXPECT_EQ(triggeredAt, (std::vector<int>{0, 6, 12}));

  auto last = start + 12s;
  f.now = last + 65s;
  EXPECT_FALSE(f.agent.Offline());
  f.now = last + 65s + 1ms;
  EXPECT_TRUE(f.agent.Offline());
}

// A peer that keeps claiming our role with larger tie-breakers, ignoring our 487s (as some
// servers do), is refused every time but keeps the agent online for as long as its checks come.
TEST(StunAgent, RefusedChecksKeepTheAgentOnline) {
  Fixture f;
  auto conn = std::make_shared<RecordingConn>();
  auto start = f.now;
  for (int s = 0; s <= 12; s++) {
    f.now = start + std::chrono::seconds(s);
    ASSERT_TRUE(f.agent.ServePacket(conn, check(100, kLocal.password, true, 5000)));
    EXPECT_EQ(parsed(conn->Sent.back()).Type, ClassError);
    EXPECT_FALSE(f.agent.Offline());
  }
  EXPECT_FALSE(f.agent.Controlling());
  auto last = start + 12s;
  f.now = last + 65s;
  EXPECT_FALSE(f.agent.Offline());
  f.now = last + 65s + 1ms;
  EXPECT_TRUE(f.agent.Offline());
}

TEST(StunAgent, OtherMessages) {
  Fixture f;
  opt::Logger log{"peer[x]"};
  f.agent.Log = &log;
  core::LogCapture capture;
  auto conn = std::make_shared<RecordingConn>();

  Bytes success;
  BindingRequest{bytes("u:v"), 1, false, {}, {}, {}}.Pack(success);
  success[0] = 0x01;  // Binding success response
  ASSERT_TRUE(f.agent.ServePacket(conn, success));

  Bytes indication = success;
  indication[0] = 0x00;
  indication[1] = 0x11;
  ASSERT_TRUE(f.agent.ServePacket(conn, indication));
  EXPECT_TRUE(conn->Sent.empty());
  EXPECT_TRUE(f.switched.empty());

  EXPECT_EQ(f.agent.ServePacket(conn, Bytes(19, 0)).error(), ErrUnexpectedEnd);

  Bytes req = check(7);
  ASSERT_TRUE(f.agent.ServePacket(conn, req));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "peer[x] stun: unhandled " + parsed(indication).String());
  EXPECT_TRUE(lines[0].starts_with("peer[x] stun: unhandled Binding Indication TX="));
  EXPECT_EQ(lines[1], "peer[x] stun: " + parsed(req).String());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("localpassword"), std::string::npos);
    EXPECT_EQ(l.find("remotepassword"), std::string::npos);
  }
}

TEST(StunAgent, SendErrorsPassThrough) {
  Fixture f;
  auto conn = std::make_shared<RecordingConn>();
  conn->Fail = core::Error("write: connection reset by peer");
  EXPECT_EQ(f.agent.ServePacket(conn, check(5)).error(), *conn->Fail);
  EXPECT_EQ(f.agent.ServePacket(conn, check(5, {})).error(), *conn->Fail);
}

}  // namespace
}  // namespace rtclib::stun
