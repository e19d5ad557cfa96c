/*
 * Parses SDP text into a Session and writes a Session back as text. Reader walks the lines once,
 * in order, and keeps the current media section as a pointer, so i=, c=, b= and a= lines land at
 * session or media level. It also folds rtpmap, rtcp-fb and fmtp lines of RTP sections into the
 * Format of their payload type. Limits bound the total size, line length, media count and
 * per-level line count, and any violation fails the whole parse with the line number. The writers
 * emit lines in a fixed order with CRLF endings, fill empty origin and connection fields with
 * defaults, and skip records the reader would refuse.
 */
#include "rtclib/media/sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace rtclib::media {

// A description is a list of lines "<type>=<value>", one letter a-z as the type:
//
//   v=0                                        session level: v o s [i] [c] b* t* a*
//   o=<user> <sess-id> <sess-version> <nettype> <addrtype> <address>
//   s=<session name>
//   c=<nettype> <addrtype> <address>[/<ttl>][/<number>]
//   t=<start> <stop>
//   a=<name>[:<value>]
//   m=<media> <port>[/<number>] <proto> <fmt> ...   media level: [i] [c] b* a*
//   a=rtpmap:<payload> <encoding name>/<clock rate>[/<channels>]
//   a=rtcp-fb:<payload> <feedback>
//   a=fmtp:<payload> <parameters>
namespace {

constexpr size_t kTypeLen = 2;  // "x="
constexpr int kMaxPort = 65535;
constexpr int kMaxPayload = 127;
constexpr int kMaxTTL = 255;
constexpr uint32_t kMaxClockRate = UINT32_MAX;
constexpr uint16_t kMaxChannels = UINT16_MAX;
constexpr size_t kOriginFields = 6;
constexpr size_t kConnectionFields = 3;
constexpr size_t kTimingFields = 2;
constexpr size_t kMediaMinFields = 3;

constexpr std::string_view kDefaultUser = "-";
constexpr std::string_view kDefaultNetwork = "IN";
constexpr std::string_view kDefaultAddrType = "IP4";
constexpr std::string_view kDefaultAddress = "127.0.0.1";
constexpr std::string_view kCRLF = "\r\n";

// A parsed unsigned decimal: digits only, no sign or blanks.
enum class Num { OK, NotNumber, TooBig };

// Digits are checked first, so from_chars never sees a sign, blank or "0x"; leading zeros pass,
// and "0080" gives 80. A value above max, or beyond uint64_t, is TooBig: "65536" with max 65535 is
// TooBig, while "6a" is NotNumber.
template <typename T>
Num parseNum(std::string_view s, T max, T& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Num::NotNumber;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > uint64_t(max))) return Num::TooBig;
  if (ec != std::errc() || end != s.data() + s.size()) return Num::NotNumber;
  out = T(v);
  return Num::OK;
}

// Fields separated by single blanks; an empty field (two blanks in a row, a blank at either
// end) makes the line malformed, so that what is written reads back the same.
bool splitFields(std::string_view s, std::vector<std::string_view>& out) {
  // Example: "a b c" gives three fields, while "a  b" and "a b " fail. The caller's vector is
  // reused across lines, hence the clear.
  out.clear();
  while (true) {
    auto i = s.find(' ');
    auto f = s.substr(0, i);
    if (f.empty()) return false;
    out.push_back(f);
    if (i == std::string_view::npos) return true;
    s.remove_prefix(i + 1);
  }
}

// True when any '/'-separated component is exactly "RTP": "UDP/TLS/RTP/SAVPF" and "RTP/AVP" match,
// but "UDP/DTLS/SCTP" does not. An empty proto is false.
bool isRTP(std::string_view proto) {
  while (!proto.empty()) {
    auto i = proto.find('/');
    if (proto.substr(0, i) == "RTP") return true;
    if (i == std::string_view::npos) break;
    proto.remove_prefix(i + 1);
  }
  return false;
}

bool isMode(std::string_view name) {
  return name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive";
}

// Holds the parse state for one text. text_ and limits_ are references, so both must outlive Run,
// and Run moves s_ out, so one Reader serves one parse.
class Reader {
 public:
  Reader(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  core::Result<Session> Run() {
    if (text_.size() > limits_.MaxSize) return core::Fail("sdp: description too long");
    size_t pos = 0;
    while (pos < text_.size()) {
      // Lines end at '\n' and a trailing '\r' is dropped, so LF and CRLF both work, and a last
      // line without a newline is still read. lineNo_ counts empty lines too, so errors name the
      // real line.
      auto eol = text_.find('\n', pos);
      auto line = text_.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      pos = eol == std::string_view::npos ? text_.size() : eol + 1;
      lineNo_++;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;  // tolerated, as some peers end with an empty line
      if (auto st = readLine(line); !st) return core::Fail(st.error());
    }
    // A text of only empty lines never sets seenV_, so it fails as an empty description.
    if (!seenV_) return core::Fail("sdp: empty description");
    if (!seenO_) return core::Fail("sdp: missing o= line");
    if (!seenS_) return core::Fail("sdp: missing s= line");
    return std::move(s_);
  }

 private:
  core::Error fail(std::string_view what) const {
    return core::Error(fmt::format("sdp: line {}: {}", lineNo_, what));
  }

  core::Status readLine(std::string_view line) {
    // MaxLine counts the line without its ending. A '\r' found here was inside the line, not
    // before its '\n'.
    if (line.size() > limits_.MaxLine) return std::unexpected(fail("line too long"));
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0' || c == '\r'; }))
      return std::unexpected(fail("control character"));
    if (line.size() < kTypeLen || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return std::unexpected(fail("malformed line"));
    char type = line[0];
    auto v = line.substr(kTypeLen);
    // The first non-empty line must be v=. After it, o= and s= may each come once and only before
    // the first m=; other session lines such as a= may still precede o=.
    if (!seenV_ && type != 'v') return std::unexpected(fail("expected v=0"));
    switch (type) {
      case 'v':
        if (seenV_) return std::unexpected(fail("v= out of place"));
        if (v != "0") return std::unexpected(fail("unsupported version"));
        seenV_ = true;
        return {};
      case 'o':
        if (seenO_ || m_ != nullptr) return std::unexpected(fail("o= out of place"));
        seenO_ = true;
        return readOrigin(v);
      case 's':
        if (seenS_ || m_ != nullptr) return std::unexpected(fail("s= out of place"));
        seenS_ = true;
        s_.Name = std::string(v);
        return {};
      // i= and c= replace an earlier value at the same level, while b= and a= accumulate.
      case 'i':
        (m_ != nullptr ? m_->Info : s_.Info) = std::string(v);
        return {};
      case 'c': {
        auto c = readConnection(v);
        if (!c) return std::unexpected(c.error());
        (m_ != nullptr ? m_->Connection : s_.Connection) = std::move(*c);
        return {};
      }
      case 'b':
        // b= and a= lines share one budget per level, reset by each m=.
        if (auto st = count(); !st) return st;
        (m_ != nullptr ? m_->Bandwidth : s_.Bandwidth).emplace_back(v);
        return {};
      case 't':
        if (m_ != nullptr) return std::unexpected(fail("t= out of place"));
        // t= lines have their own cap of MaxAttributes, separate from the b=/a= budget.
        if (s_.Timing.size() >= limits_.MaxAttributes) return std::unexpected(fail("too many lines"));
        return readTiming(v);
      case 'm':
        return readMedia(v);
      case 'a':
        if (auto st = count(); !st) return st;
        return readAttr(v);
      case 'u':
      case 'e':
      case 'p':
      case 'r':
      case 'z':
      case 'k':
        // These lines are accepted and dropped, so they are not written back.
        return {};  // URI, contacts, repeat times, zones and keys are not used here
      default:
        return std::unexpected(fail("unknown line type"));
    }
  }

  core::Status count() {
    if (++lines_ > limits_.MaxAttributes) return std::unexpected(fail("too many attributes"));
    return {};
  }

  core::Status readOrigin(std::string_view v) {
    // Session ID and version must be plain decimals up to UINT64_MAX; the other four fields are
    // kept as text.
    if (!splitFields(v, f_) || f_.size() != kOriginFields) return std::unexpected(fail("bad origin"));
    auto& o = s_.Origin;
    if (parseNum(f_[1], UINT64_MAX, o.SessionID) != Num::OK ||
        parseNum(f_[2], UINT64_MAX, o.SessionVersion) != Num::OK)
      return std::unexpected(fail("bad origin"));
    o.Username = f_[0];
    o.Network = f_[3];
    o.Type = f_[4];
    o.Address = f_[5];
    return {};
  }

  core::Result<Connection> readConnection(std::string_view v) {
    if (!splitFields(v, f_) || f_.size() != kConnectionFields) return std::unexpected(fail("bad connection"));
    Connection c{std::string(f_[0]), std::string(f_[1]), std::string(f_[2])};
    // Only IP4 and IP6 addresses carry the slash suffixes; other address types are kept whole.
    size_t maxSuffixes = c.Type == "IP4" ? 2 : c.Type == "IP6" ? 1 : 0;
    if (maxSuffixes == 0) return c;
    std::vector<std::string_view> parts;
    std::string_view rest = f_[2];
    while (true) {
      auto i = rest.find('/');
      parts.push_back(rest.substr(0, i));
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
    // An empty address, too many suffixes, or an empty suffix as in "a//2" under IP4 fails.
    if (parts.size() > 1 + maxSuffixes || parts[0].empty()) return std::unexpected(fail("bad connection"));
    c.Address = parts[0];
    if (parts.size() > 1) {
      // The first suffix is a TTL of at most 255 for IP4, but the address count of at most 65535
      // for IP6.
      int& first = c.Type == "IP4" ? c.TTL : c.AddressNum;
      if (parseNum(parts[1], c.Type == "IP4" ? kMaxTTL : kMaxPort, first) != Num::OK)
        return std::unexpected(fail("bad connection"));
    }
    if (parts.size() > 2 && parseNum(parts[2], kMaxPort, c.AddressNum) != Num::OK)
      return std::unexpected(fail("bad connection"));
    return c;
  }

  core::Status readTiming(std::string_view v) {
    Timing t;
    if (!splitFields(v, f_) || f_.size() != kTimingFields ||
        parseNum(f_[0], UINT64_MAX, t.Start) != Num::OK || parseNum(f_[1], UINT64_MAX, t.Stop) != Num::OK)
      return std::unexpected(fail("bad timing"));
    s_.Timing.push_back(t);
    return {};
  }

  core::Status readMedia(std::string_view v) {
    // Checked before the new section is added, so exactly MaxMedia sections are accepted and the
    // next m= fails.
    if (s_.Media.size() >= limits_.MaxMedia) return std::unexpected(fail("too many media sections"));
    if (!splitFields(v, f_) || f_.size() < kMediaMinFields) return std::unexpected(fail("bad media"));
    Media m;
    m.Type = f_[0];
    auto port = f_[1];
    // "9/2" gives Port 9 and PortCount 2; without a slash, PortCount keeps its default.
    auto slash = port.find('/');
    if (slash != std::string_view::npos) {
      switch (parseNum(port.substr(slash + 1), kMaxPort, m.PortCount)) {
        case Num::OK:
          break;
        case Num::TooBig:
          return std::unexpected(fail("port count above 65535"));
        case Num::NotNumber:
          return std::unexpected(fail("bad media"));
      }
      port = port.substr(0, slash);
    }
    switch (parseNum(port, kMaxPort, m.Port)) {
      case Num::OK:
        break;
      case Num::TooBig:
        return std::unexpected(fail("port above 65535"));
      case Num::NotNumber:
        return std::unexpected(fail("bad media"));
    }
    m.Proto = f_[2];
    // Non-RTP sections keep their format tokens verbatim, and their rtpmap, rtcp-fb and fmtp lines
    // stay plain attributes.
    bool rtp = isRTP(m.Proto);
    for (size_t i = kMediaMinFields; i < f_.size(); i++) {
      if (!rtp) {
        m.FormatTokens.emplace_back(f_[i]);
        continue;
      }
      uint8_t pt = 0;
      switch (parseNum(f_[i], uint8_t(kMaxPayload), pt)) {
        case Num::OK:
          break;
        case Num::TooBig:
          return std::unexpected(fail("payload type above 127"));
        case Num::NotNumber:
          return std::unexpected(fail("bad media"));
      }
      // Each payload type may appear once per media line, so "96 96" fails.
      if (std::any_of(m.Format.begin(), m.Format.end(), [&](const Format& f) { return f.Payload == pt; }))
        return std::unexpected(fail("duplicate payload type"));
      m.Format.push_back(Format{.Payload = pt});
    }
    s_.Media.push_back(std::move(m));
    // Reset to the new back element each time, because push_back may move earlier sections and
    // leave an older pointer dangling.
    m_ = &s_.Media.back();
    rtp_ = rtp;
    lines_ = 0;
    return {};
  }

  core::Status readAttr(std::string_view v) {
    auto colon = v.find(':');
    // Without ':' the whole text is the name and the value is empty. Only the first ':' splits, so
    // "x:y:z" gives name x and value "y:z".
    Attr a{std::string(v.substr(0, colon)),
           colon == std::string_view::npos ? "" : std::string(v.substr(colon + 1))};
    if (a.Name.empty()) return std::unexpected(fail("bad attribute"));
    // Session-level attributes are stored as they are, mode flags included.
    if (m_ == nullptr) {
      s_.Attributes.push_back(std::move(a));
      return {};
    }
    // A flag and an attribute with an empty value are the same record, so both set the mode.
    if (a.Value.empty() && isMode(a.Name)) {
      m_->Mode = a.Name;
      return {};
    }
    if (rtp_ && (a.Name == "rtpmap" || a.Name == "rtcp-fb" || a.Name == "fmtp")) {
      auto f = formatAttr(a);
      if (!f) return std::unexpected(f.error());
      if (*f) return {};
    }
    m_->Attributes.push_back(std::move(a));
    return {};
  }

  // Folds an rtpmap, rtcp-fb or fmtp line into its format. False when it names no format of
  // this section ("*", or a payload type the media line does not list): it stays an attribute.
  core::Result<bool> formatAttr(const Attr& a) {
    std::string_view v = a.Value;
    auto blank = v.find(' ');
    auto ptText = v.substr(0, blank);
    auto rest = blank == std::string_view::npos ? std::string_view() : v.substr(blank + 1);
    // "a=rtcp-fb:* nack" names every format and is kept as a plain attribute.
    if (a.Name == "rtcp-fb" && ptText == "*") return false;
    uint8_t pt = 0;
    switch (parseNum(ptText, uint8_t(kMaxPayload), pt)) {
      case Num::OK:
        break;
      case Num::TooBig:
        return std::unexpected(fail("payload type above 127"));
      case Num::NotNumber:
        return std::unexpected(fail(fmt::format("bad {}", a.Name)));
    }
    auto it =
        std::find_if(m_->Format.begin(), m_->Format.end(), [&](const Format& f) { return f.Payload == pt; });
    // An fmtp for payload type 97 when the media line lists only 96 stays an attribute rather than
    // failing.
    if (it == m_->Format.end()) return false;
    // Repeated rtcp-fb and fmtp lines for one payload type append in order.
    if (a.Name == "rtcp-fb") {
      it->Feedback.emplace_back(rest);
    } else if (a.Name == "fmtp") {
      it->Params.emplace_back(rest);
    } else {
      // <encoding name>/<clock rate>[/<channels>]
      auto s1 = rest.find('/');
      // Examples: "96 H264/90000" sets name H264, clock 90000 and channels 0, and "111
      // opus/48000/2" also sets channels 2. "96 /90000" and "96 H264" fail, and a later rtpmap for
      // the same payload type overwrites.
      if (blank == std::string_view::npos || s1 == 0 || s1 == std::string_view::npos)
        return std::unexpected(fail("bad rtpmap"));
      auto name = rest.substr(0, s1);
      auto rate = rest.substr(s1 + 1);
      auto s2 = rate.find('/');
      std::string_view channels;
      if (s2 != std::string_view::npos) channels = rate.substr(s2 + 1), rate = rate.substr(0, s2);
      uint32_t clock = 0;
      // Stays 0 when there is no channels part, and writeMedia then omits it.
      uint16_t ch = 0;
      if (parseNum(rate, kMaxClockRate, clock) != Num::OK ||
          (s2 != std::string_view::npos && parseNum(channels, kMaxChannels, ch) != Num::OK))
        return std::unexpected(fail("bad rtpmap"));
      it->Name = name;
      it->ClockRate = clock;
      it->Channels = ch;
    }
    return true;
  }

  std::string_view text_;
  const Limits& limits_;
  Session s_;
  Media* m_ = nullptr;  // the section being read; points into s_.Media
  bool rtp_ = false;    // its formats are RTP payload types
  bool seenV_ = false, seenO_ = false, seenS_ = false;
  size_t lineNo_ = 0;
  size_t lines_ = 0;                 // a= and b= lines of the current level
  std::vector<std::string_view> f_;  // fields of the current line
};

// Empty origin and connection fields are written as these defaults.
std::string_view orDefault(const std::string& s, std::string_view def) {
  return s.empty() ? def : std::string_view(s);
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += kCRLF;
}

template <typename... Args>
void linef(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
  out += kCRLF;
}

void writeConnection(std::string& out, const Connection& c) {
  auto type = orDefault(c.Type, kDefaultAddrType);
  fmt::format_to(std::back_inserter(out), "c={} {} {}", orDefault(c.Network, kDefaultNetwork), type,
                 orDefault(c.Address, kDefaultAddress));
  // For IP4 the TTL is written whenever a count follows, so TTL 0 with AddressNum 3 writes "/0/3",
  // which reads back the same. For IP6 only the count is written.
  if (type == "IP4" && (c.TTL > 0 || c.AddressNum > 0)) fmt::format_to(std::back_inserter(out), "/{}", c.TTL);
  if ((type == "IP4" || type == "IP6") && c.AddressNum > 0)
    fmt::format_to(std::back_inserter(out), "/{}", c.AddressNum);
  out += kCRLF;
}

void writeAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    // An empty value is written as a flag, so "a=name:" comes back as "a=name".
    if (a.Value.empty())
      linef(out, "a={}", a.Name);
    else
      linef(out, "a={}:{}", a.Name, a.Value);
  }
}

void writeMedia(std::string& out, const Media& m) {
  // Payload types come before raw tokens; a parsed section fills only one of the two lists.
  fmt::format_to(std::back_inserter(out), "m={} {}", m.Type, m.Port);
  if (m.PortCount > 0) fmt::format_to(std::back_inserter(out), "/{}", m.PortCount);
  fmt::format_to(std::back_inserter(out), " {}", m.Proto);
  for (const auto& f : m.Format) fmt::format_to(std::back_inserter(out), " {}", f.Payload);
  for (const auto& t : m.FormatTokens) fmt::format_to(std::back_inserter(out), " {}", t);
  out += kCRLF;
  if (!m.Info.empty()) linef(out, "i={}", m.Info);
  if (m.Connection) writeConnection(out, *m.Connection);
  for (const auto& b : m.Bandwidth) linef(out, "b={}", b);
  // Each format's rtpmap, then its rtcp-fb, then its fmtp lines are written, in the order the
  // reader folds them in.
  for (const auto& f : m.Format) {
    // A static payload type may come without an rtpmap line; an empty one would not read back.
    if (!f.Name.empty()) {
      fmt::format_to(std::back_inserter(out), "a=rtpmap:{} {}/{}", f.Payload, f.Name, f.ClockRate);
      if (f.Channels > 0) fmt::format_to(std::back_inserter(out), "/{}", f.Channels);
      out += kCRLF;
    }
    for (const auto& fb : f.Feedback) linef(out, "a=rtcp-fb:{} {}", f.Payload, fb);
    for (const auto& p : f.Params) linef(out, "a=fmtp:{} {}", f.Payload, p);
  }
  // Mode goes after the format lines and before the other attributes; an empty Mode writes no
  // line.
  if (!m.Mode.empty()) linef(out, "a={}", m.Mode);
  writeAttrs(out, m.Attributes);
}

}  // namespace

core::Result<Session> Parse(std::string_view text, const Limits& limits) {
  // A fresh Reader per call, so no state carries between parses.
  return Reader(text, limits).Run();
}

// Appends to out without clearing it; Write starts from an empty string.
void Append(std::string& out, const Session& s) {
  linef(out, "v={}", s.Version);
  const auto& o = s.Origin;
  linef(out, "o={} {} {} {} {} {}", orDefault(o.Username, kDefaultUser), o.SessionID, o.SessionVersion,
        orDefault(o.Network, kDefaultNetwork), orDefault(o.Type, kDefaultAddrType),
        orDefault(o.Address, kDefaultAddress));
  linef(out, "s={}", s.Name);
  if (!s.Info.empty()) linef(out, "i={}", s.Info);
  if (s.Connection) writeConnection(out, *s.Connection);
  for (const auto& b : s.Bandwidth) linef(out, "b={}", b);
  // A session without timing records gets the unbounded "t=0 0".
  if (s.Timing.empty()) line(out, "t=0 0");
  for (const auto& t : s.Timing) linef(out, "t={} {}", t.Start, t.Stop);
  // Session attributes precede every media section, so the reader assigns them to the session
  // level again.
  writeAttrs(out, s.Attributes);
  for (const auto& m : s.Media) writeMedia(out, m);
}

std::string Write(const Session& s) {
  std::string out;
  Append(out, s);
  return out;
}

}  // namespace rtclib::media
