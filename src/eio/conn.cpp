#include "eio/conn.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.h"
#include "core/clip.h"
#include "core/log.h"
#include "core/failure.h"
#include "eio/payload.h"
#include "net/url.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace eio {

namespace {


std::string processID() {
#ifdef _WIN32
  return std::to_string(_getpid());
#else
  return std::to_string(getpid());
#endif
}

// {"name":"subscribe","data":{"cursor":..,"messages":..,"version":..,"channels":..}} with the
// keys in this order and every zero or empty one left out.
std::string subscription(int64_t cursor, const std::vector<std::string>& channels) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  if (cursor != 0) data["cursor"] = cursor;
  data["version"] = ClientVersion;
  if (!channels.empty()) data["channels"] = channels;
  nlohmann::ordered_json packet = nlohmann::ordered_json::object();
  packet["name"] = "subscribe";
  packet["data"] = std::move(data);
  return packet.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<Conn> NewConn(std::string url, std::vector<std::string> channels, Settings settings) {
  std::shared_ptr<Conn> c(new Conn(std::move(url), std::move(channels), settings));
  core::Logf("Message Server: {}", c->url_);
  c->start();
  return c;
}

Conn::Conn(std::string url, std::vector<std::string> channels, Settings settings)
    : url_(std::move(url)),
      channels_(std::move(channels)),
      settings_(settings),
      client_(settings.HTTPTimeout) {}

Conn::~Conn() {
  // Without Close the tasks still end, but no farewell is sent: no network from a destructor.
  closed_ = true;
  stop();
}

void Conn::start() {
  pollTask_ = std::jthread([this] { poll(); });
  pingTask_ = std::jthread([this] { ping(); });
}

void Conn::Close() noexcept {
  if (closed_.exchange(true)) return;
  try {
    closing_ = true;
    send(TypeClose, "bye");
  } catch (...) {
  }
  stop();
}

// Stop first, then close Input (which frees a poll task waiting for room), then join.
void Conn::stop() noexcept {
  try {
    quit_.request_stop();
    input_.Close();
    if (pollTask_.joinable()) pollTask_.join();
    if (pingTask_.joinable()) pingTask_.join();
  } catch (...) {
  }
}

void Conn::poll() {
  try {
    std::stop_token st = quit_.get_token();
    while (!st.stop_requested()) {
      if (!closing_) {
        auto r = roundTrip("GET", "");
        if (!r && !st.stop_requested()) core::Logf("Error: {}", r.error().Text());
      }
      std::unique_lock lock(mu_);
      sessionChanged_.wait_for(lock, st, settings_.MinQueryInterval, [] { return false; });
    }
  } catch (const std::exception& e) {
    core::LogFailure(e.what());
  } catch (...) {
    core::LogFailure("unknown failure");
  }
}

std::chrono::milliseconds Conn::pingIntervalLocked() const {
  std::chrono::milliseconds iv = settings_.PingInterval;
  // A day bounds what a server may ask for, and keeps the deadline arithmetic in range.
  if (sess_) iv = std::chrono::milliseconds(std::min<int64_t>(sess_->PingInterval, 24 * 3600 * 1000));
  return std::max(iv, settings_.MinQueryInterval);
}

// The interval is taken afresh whenever the session changes, so a new session's interval
// applies from its start instead of after the previous wait ends.
void Conn::ping() {
  try {
    std::stop_token st = quit_.get_token();
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      uint64_t gen = sessGen_;
      auto due = last + pingIntervalLocked();
      bool changed = sessionChanged_.wait_until(lock, st, due, [&] { return sessGen_ != gen; });
      if (st.stop_requested()) break;
      if (changed) continue;
      if (std::chrono::steady_clock::now() < due) continue;
      if (!closing_) {
        lock.unlock();
        send(TypePing, "");
        lock.lock();
      }
      // Counted from the answer, so that no two pings reach the server closer than the interval.
      last = std::chrono::steady_clock::now();
    }
  } catch (const std::exception& e) {
    core::LogFailure(e.what());
  } catch (...) {
    core::LogFailure("unknown failure");
  }
}

// A failure inside the round trip is an error of this round trip, never a success.
core::Status Conn::roundTrip(std::string_view method, const std::string& body) {
  return core::GuardStatus([&] { return doRoundTrip(method, body); });
}

core::Status Conn::doRoundTrip(std::string_view method, const std::string& body) {
  auto u = net::ParseUrl(url_);
  if (!u) return core::Fail(u.error());
  // An https server is only ever asked over https: a failure must not send the request in the clear.
  bool secureOnly = u->Scheme == "https";
  while (u->Path.ends_with('/')) u->Path.pop_back();
  u->Path += "/engine.io/";

  net::Values query = net::ParseQuery(u->RawQuery);
  query["EIO"] = {"3"};
  query["transport"] = {"polling"};
  query["b64"] = {"1"};
  query["pid"] = {processID()};
  std::string scheme;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    counter_++;
    query["t"] = {std::to_string(counter_)};
    if (sess_) query["sid"] = {sess_->Sid};
    gen = sessGen_;
    scheme = secureOnly || scheme_.empty() ? "https" : scheme_;
  }
  u->RawQuery = net::EncodeQuery(query);

  net::HttpRequest req;
  req.Method = std::string(method);
  req.MaxBody = settings_.MaxReply;
  if (method != "GET") req.Body = body;
  req.Headers = {{"Content-Type", "text/plain;charset=utf-8"}, {"User-Agent", config::UserAgent}};
  req.Cancel = quit_.get_token();
  u->Scheme = scheme;
  req.Url = u->String();
  auto resp = client_.Do(req);
  if (!resp && net::NoResponse(resp.error()) && !secureOnly && !quit_.stop_requested()) {
    scheme = scheme == "https" ? "http" : "https";
    u->Scheme = scheme;
    req.Url = u->String();
    resp = client_.Do(req);
  }
  if (!resp) return core::Fail(resp.error());

  bool ok = resp->StatusCode >= 200 && resp->StatusCode <= 299;
  {
    std::lock_guard lock(mu_);
    scheme_ = scheme;
    // Only the session this request spoke for is lost: a late refusal of a ping must not throw
    // away the session the poll task has opened meanwhile.
    if (!ok && sessGen_ == gen && sess_) {
      sess_.reset();
      sessGen_++;
      sessionChanged_.notify_all();
    }
  }
  if (!ok) return core::Fail(resp->Status, core::ErrorKind::Status, resp->StatusCode);
  handleResponse(net::TrimSpace(resp->Body));
  return {};
}

void Conn::handleResponse(std::string_view text) {
  if (text == "ok") return;
  Payload p = ParsePayload(text);
  for (const Frame& f : p.Frames) {
    if (!handleMessage(f.Type, f.Data)) return;
  }
  if (!p.Err) return;
  if (p.Malformed) {
    core::Logf("Error: {}", core::Clip(p.Err->Text()));
  } else {
    core::Logf("Warn: {}", core::Clip(p.Err->Text()));
  }
}

bool Conn::handleMessage(char type, std::string_view data) {
  switch (type) {
    case TypeOpen: {
      std::optional<Session> s = DecodeSession(data);
      if (!s) return true;
      {
        std::lock_guard lock(mu_);
        sess_ = std::move(*s);
        sessGen_++;
        sessionChanged_.notify_all();
      }
      subscribe();
      return true;
    }
    case TypeClose: {
      std::lock_guard lock(mu_);
      if (sess_) {
        sess_.reset();
        sessGen_++;
        sessionChanged_.notify_all();
      }
      return true;
    }
    case TypePing:
      send(TypePong, data);
      return true;
    case TypeMessage:
      return handlePacket(data);
    default:
      return true;
  }
}

bool Conn::handlePacket(std::string_view data) {
  std::optional<Packet> p = DecodePacket(data);
  if (!p || p->Name != "message" || !p->HasData) return true;
  for (auto& m : p->Messages) {
    core::Logf("MSG {}", core::Clip(m));
    // Waits while the control loop is behind; fails only once Close has closed Input.
    if (!input_.Send(std::move(m))) return false;
  }
  return true;
}

void Conn::subscribe() {
  std::string packet;
  try {
    packet = subscription(cursor_, channels_);
  } catch (const std::exception& e) {
    core::Logf("Error: {}", e.what());
    return;
  }
  send(TypeMessage, packet);
}

void Conn::send(char kind, std::string_view msg) {
  std::string body;
  AppendFrame(body, kind, msg);
  auto r = roundTrip("POST", body);
  // A request cut by Close is no failure.
  if (!r && !quit_.stop_requested()) core::Logf("Error: {}", r.error().Text());
}

}  // namespace eio
