/*
 * Drives Conn against an in-process FakeServer over loopback. Each test dials, and the server
 * answers commands through its default Accept handler or through a custom OnCommand callback. The
 * test then checks the bytes and messages the server recorded and the lines LogCapture collected.
 * Server callbacks run on the server's reading thread, so values they pass to the test go through
 * atomics. Checks on what arrived use WaitFor, WaitClosed or polling against a deadline rather
 * than a single read. AckCounter and SequenceHeader are also checked directly, without a
 * connection.
 */
#include "rtmp/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "rtmp/fake_server.h"

namespace rtmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using capturing::H264Header;
using rtmptest::FakeServer;
using rtmptest::Msg;

// Two-second connect and reply time-outs keep failing tests short; tests that expect a missing
// reply lower Timeout further.
Settings fast() {
  Settings s;
  s.ConnTimeout = 2s;
  s.Timeout = 2s;
  return s;
}

// Matches command messages by their first AMF value; Msg::Name yields an empty string for a name
// that is not text, so such commands never match.
auto named(const std::string& name) {
  return [name](const Msg& m) { return m.type == kCommand && m.Name() == name; };
}

// The client answers every User Control message; a pong after some input proves that its
// reading task is still alive.
bool readerAlive(FakeServer& server) {
  // The count is taken before sending because the server keeps its whole history, so earlier pongs
  // must not be mistaken for the new one.
  size_t pongs = 0;
  for (const auto& m : server.Messages()) pongs += m.type == kUserControl;
  const uint8_t ping[] = {0x00, 0x06, 0x00, 0x00, 0x12, 0x34};
  server.Send(2, kUserControl, 0, ping);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t now = 0;
    for (const auto& m : server.Messages()) now += m.type == kUserControl;
    if (now > pongs) return true;
    // A predicate that never holds turns WaitFor into a wait of up to 10 ms, which the server's
    // notify cuts short when any message arrives.
    server.WaitFor([&](const Msg&) { return false; }, 10ms);
  }
  return false;
}

TEST(Conn, DialHandshakesConnectsAndPublishes) {
  core::LogCapture log;
  FakeServer server;
  // The app path carries a percent escape, a trailing slash and a query. The connect object
  // checked below expects the app unescaped and without the slash or query, while tcUrl keeps the
  // link as given.
  auto c = Conn::Dial(server.Link("live/in%73t/") + "?k=v", fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("stream1"));

  // Handshake: C0 is 3, C1's zero field is zero, C2 starts with S1's time.
  ASSERT_EQ(server.c0c1.size(), 1537u);
  // C0 is the version byte. C1 starts at offset 1 with a 4-byte time, so bytes 5 to 8 are its zero
  // field.
  EXPECT_EQ(server.c0c1[0], 3);
  EXPECT_EQ(Bytes(server.c0c1.begin() + 5, server.c0c1.begin() + 9), Bytes(4, 0));
  ASSERT_EQ(server.c2.size(), 1536u);
  // C2 must echo S1's time and its random bytes; bytes 4 to 7 are left uncompared.
  EXPECT_EQ(Bytes(server.c2.begin(), server.c2.begin() + 4), Bytes(server.s1.begin(), server.s1.begin() + 4));
  EXPECT_EQ(Bytes(server.c2.begin() + 8, server.c2.end()), Bytes(server.s1.begin() + 8, server.s1.end()));

  // The first message is Set Chunk Size 4096 on chunk stream 2.
  Bytes raw = server.Raw();
  ASSERT_GE(raw.size(), 16u);
  // 0x02 is a basic header with format 0 on chunk stream 2, and bytes 1 to 3 hold the timestamp,
  // which is skipped. Bytes 4 to 15 are the 3-byte length 4, type 1, a 4-byte stream id of 0 and
  // the body 0x00001000, which is 4096.
  EXPECT_EQ(raw[0], 0x02);
  EXPECT_EQ(Bytes(raw.begin() + 4, raw.begin() + 16),
            (Bytes{0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00}));

  auto connect = server.WaitFor(named("connect"), 1s);
  auto create = server.WaitFor(named("createStream"), 1s);
  auto publish = server.WaitFor(named("publish"), 1s);
  ASSERT_TRUE(connect && create && publish);
  // Transaction ids count up from 1 in the order the requests are sent.
  EXPECT_EQ(connect->Txn(), 1);
  EXPECT_EQ(create->Txn(), 2);
  EXPECT_EQ(publish->Txn(), 3);
  // Connect goes on chunk stream 3. Publish goes on chunk stream 10 with message stream 1, the id
  // Accept returns for createStream.
  EXPECT_EQ(connect->cs, 3u);
  EXPECT_EQ(publish->cs, 10u);
  EXPECT_EQ(publish->str, 1u);

  AMF amf(connect->body);
  // Skips the command name and transaction id to reach the command object.
  amf.Read(), amf.Read();
  auto props = amf.ReadObject();
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, (Dict{{"app", "live/inst"},
                          {"flashVer", "WIN 11,0,0,0"},
                          {"capabilities", 239},
                          {"audioCodecs", 3575},
                          {"videoCodecs", 252},
                          {"objectEncoding", 0},
                          {"tcUrl", server.Link("live/in%73t/") + "?k=v"}}));
  AMF pub(publish->body);
  pub.Read(), pub.Read();
  // Publish carries a null command object and then the stream name.
  EXPECT_TRUE(pub.Read().IsNull());
  EXPECT_EQ(pub.Read(), Value("stream1"));
  EXPECT_EQ(pub.Pos(), publish->body.size()) << "no publishing type after the name";

  for (const char* line : {"Handshake", "Handshake complete", "Setting chunk size: 4096", "App: live/inst",
                           "Publish: \"stream1\"", "Connected",
                           "Status: rtmp.Dict{\"code\":\"NetStream.Publish.Start\", \"level\":\"status\"}"})
    EXPECT_TRUE(log.Contains(line)) << line;
  EXPECT_TRUE(log.Contains("Connect: " + server.Link("live/in%73t/") + "?k=v"));
  EXPECT_TRUE(log.Contains("Dial: 127.0.0.1:" + std::to_string(server.Port())));
  // The two handshake packets alone are 1537 + 1536 bytes, so a larger count shows the commands
  // were counted too.
  EXPECT_GT((*c)->BytesSent(), 1537 + 1536);
}

// Each case's OnCommand replaces the server's default answers. A refusal at connect makes Dial
// fail, and a later refusal makes Publish fail; in both cases the error text carries the status
// object.
TEST(Conn, RefusalsFailWithTheStatus) {
  struct Case {
    const char* name;
    FakeServer::OnCommand on;
    bool dialFails;
    const char* error;
  } cases[] = {
      {"connect refused",
       [](FakeServer& s, const Msg& m) {
         // Answers connect with _error, so Dial must fail and also close the socket, which
         // WaitClosed checks.
         if (m.Name() == "connect")
           s.Command(3, 0,
                     {"_error", m.Txn(), Null{},
                      Dict{{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}}});
       },
       true, "status: rtmp.Dict{\"code\":\"NetConnection.Connect.Rejected\", \"level\":\"error\"}"},
      {"publish refused",
       [](FakeServer& s, const Msg& m) {
         if (m.Name() == "publish")
           s.Command(
               5, 1,
               {"onStatus", 0, Null{}, Dict{{"level", "error"}, {"code", "NetStream.Publish.BadName"}}});
         else
           FakeServer::Accept(s, m);
       },
       false, "status: rtmp.Dict{\"code\":\"NetStream.Publish.BadName\", \"level\":\"error\"}"},
      {"stream id not a number",
       [](FakeServer& s, const Msg& m) {
         if (m.Name() == "createStream")
           s.Command(3, 0, {"_result", m.Txn(), Null{}, "one"});
         else
           FakeServer::Accept(s, m);
       },
       false, "createStream: stream id expected, got \"one\""},
      {"reply without an information object",
       [](FakeServer& s, const Msg& m) {
         // Connect gets a _result with only a null after the transaction id.
         if (m.Name() == "connect") s.Command(3, 0, {"_result", m.Txn(), Null{}});
       },
       true, "amf: object expected, got nil"},
      {"no status for publish",
       [](FakeServer& s, const Msg& m) {
         // Every command except publish is accepted, so Publish waits out the 300 ms Timeout set
         // below.
         if (m.Name() != "publish") FakeServer::Accept(s, m);
       },
       false, "Timeout"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.on);
    Settings s = fast();
    // Kept short so that the case with no publish status fails quickly.
    s.Timeout = 300ms;
    auto conn = Conn::Dial(server.Link(), s);
    if (c.dialFails) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().Text(), c.error) << c.name;
      EXPECT_TRUE(server.WaitClosed(2s)) << c.name << ": the connection is closed";
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    auto p = (*conn)->Publish("s");
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
}

TEST(Conn, ALateReplyDoesNotStopTheReader) {
  // createStream is answered only after the client has given up on it.
  std::atomic<double> createTxn{0};
  // The callback runs on the server's thread, hence the atomic for the transaction id it saves.
  FakeServer server([&](FakeServer& s, const Msg& m) {
    if (m.Name() == "createStream") {
      createTxn = m.Txn();
      return;
    }
    FakeServer::Accept(s, m);
  });
  Settings s = fast();
  s.Timeout = 200ms;
  auto c = Conn::Dial(server.Link(), s);
  ASSERT_TRUE(c) << c.error().Text();
  auto p = (*c)->Publish("s");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "Timeout");

  // Late reply, unexpected status, twice the same reply: none has a waiter.
  for (int i = 0; i < 2; i++) server.Command(3, 0, {"_result", createTxn.load(), Null{}, 1});
  server.Command(5, 1, {"onStatus", 0, Null{}, Dict{{"code", "NetStream.Publish.Start"}}});
  EXPECT_TRUE(readerAlive(server));

  // And the next request still gets its own reply.
  auto again = (*c)->Request(3, "releaseStream", {Null{}, "s"});
  EXPECT_FALSE(again);                              // the server ignores releaseStream
  server.Command(3, 0, {"_result", 5, Null{}, 1});  // nobody asked for 5
  EXPECT_TRUE(readerAlive(server));
}

// Each control message the client understands is checked by its log line. readerAlive after the
// malformed ones shows that none of them ended the reading task.
TEST(Conn, ControlMessages) {
  core::LogCapture log;
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();

  // Ping Request and Stream Begin are both answered with a PingResponse of value 0.
  for (Bytes event : {Bytes{0x00, 0x06, 0x00, 0x00, 0x00, 0x09}, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}) {
    size_t before = 0;
    for (const auto& m : server.Messages()) before += m.type == kUserControl;
    server.Send(2, kUserControl, 0, event);
    auto pong = server.WaitFor(
        [&, n = size_t(0)](const Msg& m) mutable { return m.type == kUserControl && ++n > before; }, 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->cs, 2u);
    // Event type 7 with value 0, sent back on chunk stream 2.
    EXPECT_EQ(pong->body, (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x00}));
  }

  // Both carry 2500000 as a big-endian 32-bit value, as the log lines below show; peer's fifth
  // byte is the limit type.
  const uint8_t window[] = {0x00, 0x26, 0x25, 0xA0}, peer[] = {0x00, 0x26, 0x25, 0xA0, 0x02};
  server.Send(2, kWindowAckSize, 0, window);
  server.Send(2, kSetPeerBandwidth, 0, peer);
  server.Command(3, 0, {"onBWDone", 0, Null{}});
  // Type 18 has no handler, so only the Unhandled line is expected.
  server.Send(2, 18, 0, window);
  // Malformed: each is logged and dropped alone.
  server.Send(2, kSetChunkSize, 0, Bytes{0x00, 0x10});
  // First a command whose name is a number, then one whose transaction id is text.
  server.Command(3, 0, {5, 0});
  server.Command(3, 0, {"_result", "x"});
  EXPECT_TRUE(readerAlive(server));
  for (const char* line :
       {"Acknowledgement Window Size: 2500000", "Peer Bandwidth: 2500000", "Unhandled command: onBWDone",
        "Unhandled message: cs:2, type:18", "Unhandled: message type 1 too short: 2 bytes",
        "Unhandled: command name is not text: 5", "Unhandled: transaction id is not a number: \"x\""})
    EXPECT_TRUE(log.Contains(line)) << line;

  // The server's Set Chunk Size applies to the chunks that follow it.
  server.Send(2, kSetChunkSize, 0, Bytes{0x00, 0x00, 0x10, 0x00});
  std::vector<uint8_t> big(4000, 0xAB);
  // 4000 bytes fit in one 4096-byte chunk. Only a reader that switched to the announced size
  // parses this as one message and logs its type.
  server.Send(3, 77, 0, big, 4096);
  EXPECT_TRUE(log.WaitFor("Unhandled message: cs:3, type:77", 2000));
}

TEST(Conn, CountsAcknowledgedBytes) {
  struct Step {
    uint32_t seq;
    int64_t total;
  };
  // Each step adds a sequence number and gives the expected running total. In the first table,
  // 1000 and then 5000 count in full, and 4000 after 5000 leaves the total at 5000. 4500 then adds
  // 500, so a drop moves the base from which the next rise is measured.
  std::vector<std::vector<Step>> tables = {
      {{1000, 1000}, {5000, 5000}, {4000, 5000}, {4500, 5500}},
      // The server's count wraps: 0xFF + 0x100 more.
      {{0xFFFFFF00, 0xFFFFFF00}, {0x100, 0xFFFFFF00LL + 511}},
      // A drop that is no wrap counts nothing.
      {{0xFF00FFFF, 0xFF00FFFF}, {0x10, 0xFF00FFFF}},
  };
  for (const auto& steps : tables) {
    AckCounter a;
    for (const auto& s : steps) {
      a.Add(s.seq);
      EXPECT_EQ(a.Acked(), s.total) << s.seq;
    }
  }

  // Through a connection.
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  for (uint32_t seq : {0xFFFFFF00u, 0x100u}) {
    // Acknowledgement bodies are big-endian.
    uint8_t b[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    server.Send(2, kAcknowledgement, 0, b);
  }
  auto deadline = std::chrono::steady_clock::now() + 2s;
  // The reader handles the messages on its own thread, so the total is polled until it matches or
  // two seconds pass.
  while ((*c)->BytesAcked() != 0xFFFFFF00LL + 511 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ((*c)->BytesAcked(), 0xFFFFFF00LL + 511);
}

TEST(Conn, CommandsThatDoNotFitAreNotSent) {
  FakeServer server;
  // An app name of 1100 bytes makes the connect command too large. Dial must fail before sending
  // any command and must close the connection.
  std::string link = server.Link("live/" + std::string(1100, 'x'));
  auto c = Conn::Dial(link, fast());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Command too long: connect");
  ASSERT_TRUE(server.WaitClosed(2s));
  for (const auto& m : server.Messages()) EXPECT_NE(m.type, kCommand);
}

TEST(Conn, AChunkLargerThanTheReceiveBufferEndsTheConnection) {
  core::LogCapture log;
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("s"));
  // The server raises its chunk size to 0x200000 and sends a 0x180000-byte message in one chunk.
  // The client must refuse it, log the error and close the socket.
  server.Send(2, kSetChunkSize, 0, Bytes{0x00, 0x20, 0x00, 0x00});
  Bytes big(0x180000, 1);
  server.Send(3, 9, 0, big, 0x200000);
  EXPECT_TRUE(log.WaitFor("Error: Chunk too large", 5000));
  EXPECT_TRUE(server.WaitClosed(5s));
  H264Header h{{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1F}, {0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80}, {}};
  // Once the connection has ended, AddFrame fails.
  EXPECT_FALSE((*c)->AddFrame(h, capturing::H264Picture{}));
}

TEST(Conn, OnlyRtmpAndRtmpsAreDialled) {
  FakeServer server;
  std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  // Refused schemes fail before any connection is made, which the empty c0c1 below shows.
  for (const char* scheme : {"https", "http", "rtmpe", "rtmpt", "ftp"}) {
    auto c = Conn::Dial(std::string(scheme) + "://" + hostPort + "/live", fast());
    ASSERT_FALSE(c) << scheme;
    EXPECT_EQ(c.error().Text(), fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }
  EXPECT_TRUE(server.c0c1.empty()) << "nothing was sent in plain RTMP";
  // The scheme is matched without regard to case.
  auto c = Conn::Dial("RTMP://" + hostPort + "/live", fast());
  EXPECT_TRUE(c) << c.error().Text();
}

size_t countLines(const core::LogCapture& log, std::string_view part) {
  size_t n = 0;
  // Counts the lines that contain the part, not the number of occurrences.
  for (const auto& l : log.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

// A server announcing chunk size 0 and talking on: one line, the connection ends, and a
// request waiting for its reply hears so at once (its time-out here is an hour).
TEST(Conn, ChunkSizeZeroEndsTheConnection) {
  // Set once the server has received createStream, so the flood starts while Publish is waiting
  // for that reply.
  std::atomic<bool> asked{false};
  FakeServer server([&](FakeServer& s, const Msg& m) {
    if (m.Name() == "createStream") {
      asked = true;
      return;
    }
    FakeServer::Accept(s, m);
  });
  Settings s = fast();
  s.Timeout = std::chrono::hours(1);
  core::LogCapture log;
  auto c = Conn::Dial(server.Link(), s);
  ASSERT_TRUE(c) << c.error().Text();
  std::thread flood([&] {
    while (!asked) std::this_thread::yield();
    // Chunk size 0 is followed by 2000 messages; the client must stop at the first bad size rather
    // than log a line per message.
    server.Send(2, kSetChunkSize, 0, Bytes{0, 0, 0, 0});
    for (int i = 0; i < 2000; i++) server.Send(3, 20, 0, Bytes(64, 0x41));
  });
  // With the hour-long Timeout, Publish can only return this soon because the ending connection
  // wakes the waiting request.
  auto p = (*c)->Publish("s");
  flood.join();
  EXPECT_FALSE(p);
  EXPECT_TRUE(server.WaitClosed(5s));
  EXPECT_EQ(countLines(log, "Error: invalid chunk size 0"), 1u);
  // Fewer than 20 lines in all shows the flood was not logged message by message.
  EXPECT_LT(log.Lines().size(), 20u);
}

// The same fault again, or messages repeated without end: each kind is logged once (a fault
// then counted at powers of ten), every bad message dropped and the connection kept.
TEST(Conn, RepeatedFaultsAreLoggedOnceAndDropped) {
  core::LogCapture log;
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  const uint8_t window[] = {0x00, 0x26, 0x25, 0xA0}, peer[] = {0x00, 0x26, 0x25, 0xA0, 0x02};
  // A 60000-byte command name; the line-length check at the end shows it is not logged in full.
  server.Command(3, 0, {std::string(60000, 'n'), 0, Null{}});
  for (int i = 0; i < 300; i++) {
    server.Send(2, 18, 0, window);
    server.Send(2, kWindowAckSize, 0, window);
    server.Send(2, kSetPeerBandwidth, 0, peer);
    // The names onBWDone0 to onBWDone99 each come three times, so the number of logged command
    // lines is bounded by kLoggedCommands.
    server.Command(3, 0, {"onBWDone" + std::to_string(i % 100), 0, Null{}});
  }
  EXPECT_TRUE(readerAlive(server));
  // 120 commands with numeric names 5 to 124. The first is logged with its value, the count is
  // logged at 10 and at 100, and none is logged as an error.
  for (int i = 0; i < 120; i++) server.Command(3, 0, {5 + i, 0});
  EXPECT_TRUE(readerAlive(server)) << "every bad message is dropped";
  // Publish succeeding afterwards shows that the faults did not end the connection.
  EXPECT_TRUE((*c)->Publish("s")) << "and the session goes on";
  EXPECT_EQ(countLines(log, "Unhandled message: cs:2, type:18"), 1u);
  EXPECT_EQ(countLines(log, "Acknowledgement Window Size"), 1u);
  EXPECT_EQ(countLines(log, "Peer Bandwidth"), 1u);
  EXPECT_EQ(countLines(log, "Unhandled command: "), kLoggedCommands);
  EXPECT_EQ(countLines(log, "Unhandled: command name is not text: 5"), 1u);
  EXPECT_EQ(countLines(log, "Unhandled: command name is not text: 6"), 0u);
  EXPECT_EQ(countLines(log, "Unhandled: command name is not text (10 times)"), 1u);
  EXPECT_EQ(countLines(log, "Unhandled: command name is not text (100 times)"), 1u);
  EXPECT_EQ(countLines(log, "Unhandled: command name is not text ("), 2u);
  EXPECT_FALSE(log.Contains("Error: command name is not text"));
  for (const auto& l : log.Lines()) EXPECT_LT(l.size(), 2000u);
}

TEST(Conn, AddFrameSendsTheHeaderOnce) {
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("s"));
  H264Header h{{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1F}, {0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80}, {}};
  capturing::H264Picture p;
  p.KeyFrame = true;
  p.Payload = {{0, 0, 0, 2, 0x65, 0x88}};
  p.Size = 6;
  auto videos = [&] {
    std::vector<Msg> v;
    for (const auto& m : server.Messages())
      if (m.type == kVideo) v.push_back(m);
    return v;
  };
  // The first key frame sends the sequence header and then the picture, hence the wait for the
  // second video message.
  ASSERT_TRUE((*c)->AddFrame(h, p));
  ASSERT_TRUE(server.WaitFor([&, n = 0](const Msg& m) mutable { return m.type == kVideo && ++n == 2; }, 2s));
  p.KeyFrame = false;
  // An empty header is accepted on the second frame because the header has already been sent.
  ASSERT_TRUE((*c)->AddFrame(H264Header{}, p));
  ASSERT_TRUE(server.WaitFor([&, n = 0](const Msg& m) mutable { return m.type == kVideo && ++n == 3; }, 2s));
  auto v = videos();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].body, *SequenceHeader(h));
  // 0x17 marks a key frame of codec 7 and 0x27 an inter frame, each followed by packet type 1 for
  // a picture. The length-prefixed payload follows unchanged.
  EXPECT_EQ(v[1].body, (Bytes{0x17, 0x01, 0x00, 0x00, 0x32, 0, 0, 0, 2, 0x65, 0x88}));
  EXPECT_EQ(v[2].body, (Bytes{0x27, 0x01, 0x00, 0x00, 0x32, 0, 0, 0, 2, 0x65, 0x88}));
  for (const auto& m : v) {
    EXPECT_EQ(m.cs, 10u);
    EXPECT_EQ(m.str, 1u);
  }
  EXPECT_EQ((*c)->FrameBufferSize(), 6u + 2048);
  // After Close the server sees the socket end, and AddFrame fails.
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE(server.WaitClosed(2s));
  EXPECT_FALSE((*c)->AddFrame(h, p));
}

// Pictures sent back to back fall within one millisecond; each still gets a later time.
TEST(Conn, PicturesSentWithinAMillisecondGetRisingTimes) {
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("s"));
  H264Header h{{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1F}, {0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80}, {}};
  capturing::H264Picture p;
  p.Payload = {{0, 0, 0, 2, 0x41, 0x9A}};
  p.Size = 6;
  constexpr int kPictures = 50;
  for (int i = 0; i < kPictures; i++) {
    // Only the last picture differs, so waiting for its last byte waits for all of them.
    if (i == kPictures - 1) p.Payload = {{0, 0, 0, 2, 0x41, 0x9B}};  // the last one, to wait for
    ASSERT_TRUE((*c)->AddFrame(h, p));
  }
  ASSERT_TRUE(server.WaitFor([](const Msg& m) { return m.type == kVideo && m.body.back() == 0x9B; }, 5s));
  std::vector<uint32_t> times;
  for (const auto& m : server.Messages())
    if (m.type == kVideo && m.body.size() > 1 && m.body[1] == 0x01) times.push_back(m.ts);
  ASSERT_EQ(times.size(), size_t(kPictures));
  for (size_t i = 1; i < times.size(); i++) EXPECT_GT(times[i], times[i - 1]) << "picture " << i;
  EXPECT_TRUE((*c)->Close());
}

TEST(Conn, AHeaderWithoutProfileIsRefused) {
  FakeServer server;
  auto c = Conn::Dial(server.Link(), fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("s"));
  // An empty header is refused by AddFrame with an error.
  auto r = (*c)->AddFrame(H264Header{}, capturing::H264Picture{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid H.264 header");
}

}  // namespace
}  // namespace rtmp
