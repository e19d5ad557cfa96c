#include "rtmp/conn.h"

#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "core/bytes.h"
#include "core/clip.h"
#include "core/log.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/url.h"

namespace rtmp {

namespace {

using namespace std::chrono_literals;

constexpr size_t kHandshakeSize = 1536;
constexpr uint8_t kVersion = 3;
constexpr size_t kOutChunkSize = 4096;
constexpr uint8_t kPingResponse[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x00};

bool isPowerOfTen(uint64_t n) {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

std::string hexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 16) {
    out += fmt::format("{:08x} ", i);
    std::string text;
    for (size_t j = 0; j < 16; j++) {
      if (j == 8) out += ' ';
      if (i + j < b.size()) {
        uint8_t c = b[i + j];
        out += fmt::format(" {:02x}", c);
        text += c >= 0x20 && c < 0x7F ? char(c) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

// Percent-escapes in a link's path stand for the bytes they encode.
std::string unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string appName(const std::string& path) {
  std::string p = unescape(path);
  size_t a = p.find_first_not_of("/ ");
  if (a == std::string::npos) return "";
  size_t b = p.find_last_not_of("/ ");
  return p.substr(a, b - a + 1);
}

// A number that is a valid 32-bit id, or nothing.
std::optional<uint32_t> toU32(const Value& v) {
  const double* d = v.Number();
  if (d == nullptr || !(*d >= 0 && *d <= double(UINT32_MAX))) return std::nullopt;
  return uint32_t(*d);
}

std::unique_ptr<net::TcpConn> dial(const std::string& host, const std::string& port, const Settings& s) {
  core::Logf("Dial: {}:{}", core::Clip(host), port);
  auto c = net::DialTcp(host, port, s.ConnTimeout);
  if (!c) {
    core::Logf("Connection error: {}", c.error().Text());
    return nullptr;
  }
  core::Log("Connected");
  return std::move(*c);
}

std::unique_ptr<net::Stream> startTLS(std::unique_ptr<net::TcpConn> tcp, const std::string& host,
                                      const Settings& s) {
  core::Logf("TLS Handshake: {}", host);
  tcp->SetDeadline(net::Stream::Clock::now() + s.Timeout);
  auto c = net::StartTls(std::move(tcp), host);
  if (!c) {
    if (c.error().Code() == net::kTlsVerifyFailed) {
      core::Logf("TLS Verify: {}", c.error().Text());
    } else {
      core::Logf("TLS Handshake: {}", c.error().Text());
    }
    return nullptr;
  }
  core::Log("TLS Handshake: OK");
  return std::move(*c);
}

// The port search. An rtmps link is only ever carried over verified TLS.
std::unique_ptr<net::Stream> findConnection(const net::Url& u, const Settings& s) {
  std::string host = u.Hostname();
  std::string port = u.Port();
  std::string scheme = u.Scheme;
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "rtmps") {
    auto tcp = dial(host, port.empty() ? s.TlsPort : port, s);
    if (tcp == nullptr) return nullptr;
    return startTLS(std::move(tcp), host, s);
  }
  if (auto c = dial(host, port.empty() ? s.DefaultPort : port, s)) return c;
  if (auto tcp = dial(host, s.TlsPort, s)) {
    if (auto c = startTLS(std::move(tcp), host, s)) return c;
    if (auto c = dial(host, s.TlsPort, s)) return c;
  }
  return dial(host, s.PlainPort, s);
}

}  // namespace

void AckCounter::Add(uint32_t seq) {
  if (seq > last_) {
    acked_ += seq - last_;
  } else if (last_ > 0xFF00FFFF && seq < 0xFF0000) {
    // The server's 32-bit count wrapped around.
    acked_ += int64_t(0xFFFFFFFF - last_) + seq;
  }
  last_ = seq;
}

core::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& link, const Settings& settings) {
  core::Logf("Connect: {}", core::Clip(link));
  auto u = net::ParseUrl(link);
  if (!u) return std::unexpected(u.error());
  // Only RTMP and RTMPS are spoken: any other scheme in an order is refused rather than
  // published to in plain RTMP.
  std::string scheme = u->Scheme;
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "rtmp" && scheme != "rtmps")
    return core::Fail(fmt::format("unsupported protocol scheme \"{}\"", u->Scheme));
  auto stream = findConnection(*u, settings);
  if (stream == nullptr) return core::Fail("Connection failed", core::ErrorKind::Transport);

  std::unique_ptr<Conn> c(new Conn(link, std::move(stream), settings));
  if (auto h = c->Handshake(); !h) {
    c->Close();
    return std::unexpected(h.error());
  }
  (void)c->SetChunkSize(kOutChunkSize);
  c->stream_->SetDeadline(net::Stream::Clock::time_point::max());
  c->reading_ = true;
  c->loopThread_ = std::jthread([p = c.get()] { p->Loop(); });
  if (auto r = c->Connect(appName(u->Path)); !r) {
    c->Close();
    return std::unexpected(r.error());
  }
  return c;
}

Conn::Conn(std::string link, std::unique_ptr<net::Stream> stream, const Settings& settings)
    : link_(std::move(link)), settings_(settings), stream_(std::move(stream)) {}

Conn::~Conn() {
  Close();
}

core::Status Conn::Close() {
  if (closed_.exchange(true)) return core::Fail("use of closed network connection", core::ErrorKind::Closed);
  if (stream_ == nullptr) return core::Fail("no connection", core::ErrorKind::Closed);
  // Shutting the socket down ends the reading task's read and any blocked write; the
  // descriptor is released only once nobody can be inside it.
  stream_->Shutdown();
  if (loopThread_.joinable() && loopThread_.get_id() != std::this_thread::get_id()) loopThread_.join();
  std::lock_guard lock(writeMu_);
  return stream_->Close();
}

uint32_t Conn::getTime() {
  std::lock_guard lock(clockMu_);
  return uint32_t(tc_.GetTime());
}

core::Status Conn::writeConn(std::span<const uint8_t> b) {
  if (settings_.Debug) core::Logf("Sent data: {} bytes from {}\n{}", b.size(), b.size(), hexDump(b));
  // While the reading task runs, each write has a deadline of its own and the reader none, so
  // the reader may wait for the server as long as it likes. A server that stops reading thus
  // fails the write that it blocks instead of freezing the stream.
  if (reading_) stream_->SetWriteDeadline(net::Stream::Clock::now() + settings_.WriteTimeout);
  auto w = stream_->Write(b);
  if (reading_) stream_->SetWriteDeadline(net::Stream::Clock::time_point::max());
  if (!w) return w;
  bytesSent_ += int64_t(b.size());
  return {};
}

core::Result<size_t> Conn::readConn(std::span<uint8_t> b) {
  auto n = stream_->Read(b);
  if (!n) return n;
  if (settings_.Debug) core::Logf("Received data: {} bytes from {}\n{}", *n, b.size(), hexDump(b.first(*n)));
  bytesReceived_ += int64_t(*n);
  return n;
}

core::Status Conn::readConnComplete(std::span<uint8_t> b) {
  while (!b.empty()) {
    auto n = readConn(b);
    if (!n) return std::unexpected(n.error());
    b = b.subspan(*n);
  }
  return {};
}

core::Status Conn::Handshake() {
  core::Log("Handshake");
  std::vector<uint8_t> b(1 + kHandshakeSize);
  if (RAND_bytes(b.data(), int(b.size())) != 1) return core::Fail("handshake: no random bytes");
  b[0] = kVersion;
  core::PutU32(std::span(b).subspan(1), getTime());
  core::PutU32(std::span(b).subspan(5), 0);

  stream_->SetDeadline(net::Stream::Clock::now() + settings_.Timeout);
  // A failed write shows in the read that follows.
  (void)writeConn(b);
  if (auto r = readConnComplete(b); !r) return r;

  // C2 echoes S1: its time, the time S1 was read, its random bytes.
  core::PutU32(std::span(b).subspan(5), getTime());
  stream_->SetDeadline(net::Stream::Clock::now() + settings_.Timeout);
  (void)writeConn(std::span(b).subspan(1));
  if (auto r = readConnComplete(std::span(b).subspan(1)); !r) return r;
  core::Log("Handshake complete");
  return {};
}

ChunkStream& Conn::outStream(uint32_t id) {
  auto [it, made] = out_.try_emplace(id);
  if (made) it->second.id = id;
  return it->second;
}

core::Status Conn::Write(uint32_t cs, uint32_t ts, uint8_t type, std::span<const uint8_t> msg) {
  std::lock_guard lock(writeMu_);
  std::array<uint8_t, kCommandBufferSize> buf;
  auto n = outStream(cs).Write(buf, ts, type, msg, outsize_);
  if (!n) return core::Fail(fmt::format("Message too long: {} bytes", msg.size()));
  return writeConn(std::span(buf).first(*n));
}

core::Status Conn::SetChunkSize(size_t size) {
  core::Logf("Setting chunk size: {}", size);
  {
    std::lock_guard lock(writeMu_);
    outsize_ = size;
  }
  uint8_t body[4];
  core::PutU32(body, uint32_t(size));
  return Write(kControlStream, getTime(), kSetChunkSize, body);
}

core::Result<uint32_t> Conn::SendRequest(uint32_t cs, const std::string& name,
                                         std::initializer_list<Value> args, bool wantReply) {
  uint32_t id = ++req_;
  AMF amf(kCommandBufferSize);
  bool fits = amf.Write(name) && amf.Write(id);
  for (const auto& a : args) fits = fits && amf.Write(a);
  if (!fits) return core::Fail(fmt::format("Command too long: {}", name));
  if (wantReply) {
    std::lock_guard lock(reqsMu_);
    reqs_[id] = std::make_shared<core::Channel<AMF>>(1);
  }
  if (auto w = Write(cs, getTime(), kCommand, amf.Bytes()); !w) {
    std::lock_guard lock(reqsMu_);
    reqs_.erase(id);
    return std::unexpected(w.error());
  }
  return id;
}

core::Result<AMF> Conn::RecvResponse(uint32_t id) {
  Waiter w;
  {
    std::lock_guard lock(reqsMu_);
    auto& slot = reqs_[id];
    if (slot == nullptr) slot = std::make_shared<core::Channel<AMF>>(1);
    w = slot;
  }
  auto reply = w->RecvFor(settings_.Timeout);
  {
    std::lock_guard lock(reqsMu_);
    reqs_.erase(id);
  }
  if (!reply) return core::Fail("Timeout", core::ErrorKind::Timeout);
  return std::move(*reply);
}

core::Result<AMF> Conn::Request(uint32_t cs, const std::string& name, std::initializer_list<Value> args) {
  auto id = SendRequest(cs, name, args);
  if (!id) return std::unexpected(id.error());
  return RecvResponse(*id);
}

core::Status Conn::Connect(const std::string& app) {
  core::Logf("App: {}", core::Clip(app));
  Dict props{{"app", app},         {"flashVer", "WIN 11,0,0,0"}, {"capabilities", 239}, {"audioCodecs", 3575},
             {"videoCodecs", 252}, {"objectEncoding", 0},        {"tcUrl", link_}};
  auto reply = Request(kCommandStream, "connect", {props});
  if (!reply) return std::unexpected(reply.error());
  reply->Read();  // the server's properties
  auto info = reply->ReadObject();
  if (!info) return std::unexpected(info.error());
  core::Logf("Status: {}", core::Clip(FormatSharp(*info)));
  const Value* level = info->Get("level");
  if (level != nullptr && level->Text() != nullptr && *level->Text() == "error")
    return core::Fail("status: " + core::Clip(FormatSharp(*info)));
  return {};
}

core::Status Conn::Publish(const std::string& name) {
  core::Logf("Publish: {}", core::Clip(Quote(name)));
  auto reply = Request(kCommandStream, "createStream", {Null{}});
  if (!reply) return std::unexpected(reply.error());
  reply->Read();  // the command object
  Value sid = reply->Read();
  auto str = toU32(sid);
  if (!str) return core::Fail("createStream: stream id expected, got " + core::Clip(FormatSharp(sid)));
  {
    std::lock_guard lock(writeMu_);
    outStream(kVideoStream).str = *str;
  }

  // The status waiter goes up before publish goes out, and comes down whatever happens.
  auto waiter = std::make_shared<core::Channel<AMF>>(1);
  {
    std::lock_guard lock(reqsMu_);
    status_ = waiter;
  }
  auto clear = [&] {
    std::lock_guard lock(reqsMu_);
    if (status_ == waiter) status_ = nullptr;
  };
  if (auto id = SendRequest(kVideoStream, "publish", {Null{}, name}, false); !id) {
    clear();
    return std::unexpected(id.error());
  }
  auto msg = waiter->RecvFor(settings_.Timeout);
  clear();
  if (!msg) return core::Fail("Timeout", core::ErrorKind::Timeout);
  msg->Read();  // transaction id
  msg->Read();  // command object
  auto info = msg->ReadObject();
  if (!info) return std::unexpected(info.error());
  core::Logf("Status: {}", core::Clip(FormatSharp(*info)));
  const Value* code = info->Get("code");
  if (code == nullptr || code->Text() == nullptr || *code->Text() != "NetStream.Publish.Start")
    return core::Fail("status: " + core::Clip(FormatSharp(*info)));
  return {};
}

void Conn::Loop() {
  try {
    stream_->SetReadDeadline(net::Stream::Clock::time_point::max());
    Receiver rx;
    // Bad messages seen, by kind (an error text up to its ": ").
    std::map<std::string, uint64_t> faulted;
    auto handler = [&](ChunkStream& cs, std::span<const uint8_t> msg) {
      std::string fault;
      try {
        if (auto h = Handle(cs, msg); !h) fault = h.error().Text();
      } catch (const std::exception& e) {
        fault = e.what();
      }
      if (fault.empty() || reader_.Err()) return;
      // A bad message is dropped and the task reads on. A peer that sends the same fault over
      // and over gets one line for it, then a count at every power of ten.
      std::string kind = fault.substr(0, fault.find(": "));
      uint64_t n = ++faulted[kind];
      if (n == 1) {
        core::Logf("Unhandled: {}", core::Clip(fault));
      } else if (isPowerOfTen(n)) {
        core::Logf("Unhandled: {} ({} times)", core::Clip(kind), n);
      }
    };
    for (;;) {
      auto n = readConn(rx.Space());
      if (!n) break;
      if (auto c = rx.Commit(*n, reader_, handler); !c) {
        core::Logf("Error: {}", core::Clip(c.error().Text()));
        break;
      }
    }
  } catch (const std::exception& e) {
    core::Logf("Unhandled: {}", e.what());
  }
  // Later writes fail at once; the descriptor itself is released by Close.
  stream_->Shutdown();
  // No reply can come any more: whoever waits for one hears so now, not at its time-out.
  std::lock_guard lock(reqsMu_);
  for (auto& [id, w] : reqs_) w->Close();
  if (status_) status_->Close();
}

core::Status Conn::Handle(ChunkStream& cs, std::span<const uint8_t> msg) {
  auto need4 = [&]() -> core::Status {
    if (msg.size() < 4)
      return core::Fail(fmt::format("message type {} too short: {} bytes", cs.mt, msg.size()));
    return {};
  };
  switch (cs.mt) {
    case kSetChunkSize:
      if (auto s = need4(); !s) return s;
      // A size of 0 is a protocol error that ends reading (see ChunkReader).
      return reader_.SetChunkSize(core::U32(msg));
    case kAcknowledgement:
      if (auto s = need4(); !s) return s;
      acks_.Add(core::U32(msg));
      return {};
    case kUserControl:
      return Write(kControlStream, getTime(), kUserControl, kPingResponse);
    case kWindowAckSize: {
      if (auto s = need4(); !s) return s;
      uint32_t size = core::U32(msg);
      // Logged when it changes: a peer repeating it must not fill the log.
      if (ackSize_.exchange(size) != size) core::Logf("Acknowledgement Window Size: {}", size);
      return {};
    }
    case kSetPeerBandwidth: {
      if (auto s = need4(); !s) return s;
      uint32_t bw = core::U32(msg);
      if (bw != peerBandwidth_) core::Logf("Peer Bandwidth: {}", bw);
      peerBandwidth_ = bw;
      return {};
    }
    case kCommand:
      return handleCommand(msg);
    default:
      if (loggedTypes_.insert(cs.mt).second) core::Logf("Unhandled message: cs:{}, type:{}", cs.id, cs.mt);
      return {};
  }
}

core::Result<Command> ParseCommand(std::span<const uint8_t> msg) {
  Command c{std::string(), std::nullopt, AMF(std::vector<uint8_t>(msg.begin(), msg.end()))};
  Value name = c.Args.Read();
  if (name.Text() == nullptr) return core::Fail("command name is not text: " + core::Clip(FormatSharp(name)));
  c.Name = *name.Text();
  if (c.Name == "_result" || c.Name == "_error") {
    Value tid = c.Args.Read();
    if (tid.Number() == nullptr) return core::Fail("transaction id is not a number: " + core::Clip(FormatSharp(tid)));
    c.Txn = toU32(tid);
  }
  return c;
}

core::Status Conn::handleCommand(std::span<const uint8_t> msg) {
  auto cmd = ParseCommand(msg);
  if (!cmd) return std::unexpected(cmd.error());
  const std::string& n = cmd->Name;
  if (n == "_result" || n == "_error") {
    if (!cmd->Txn) return {};
    Waiter w;
    {
      std::lock_guard lock(reqsMu_);
      auto it = reqs_.find(*cmd->Txn);
      if (it != reqs_.end()) w = it->second;
    }
    // Nobody waits any more, or a reply came already: dropped without blocking.
    if (w) w->TrySend(std::move(cmd->Args));
    return {};
  }
  if (n == "onStatus") {
    Waiter w;
    {
      std::lock_guard lock(reqsMu_);
      w = status_;
    }
    if (w) w->TrySend(std::move(cmd->Args));
    return {};
  }
  // Each name once, and only the first few names: what a server sends unasked is of no use to us.
  if (loggedCommands_.size() < kLoggedCommands && loggedCommands_.insert(n).second)
    core::Logf("Unhandled command: {}", core::Clip(n));
  return {};
}

}  // namespace rtmp
