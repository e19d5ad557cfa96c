#include "net/url.h"

#include <fmt/format.h>

#include <cctype>

namespace net {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first malformed %-escape in s, or empty.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return std::string(s.substr(i));
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return {};
}

// Characters that may stand in a host name: letters, digits and the unreserved marks of RFC 3986,
// and internationalised names as written. No escapes and no other punctuation: the host that the
// allow-list checks must be the one that is resolved and dialled, whatever library reads it.
bool hostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// Inside the brackets of an IPv6 literal: hex digits, colons and a dotted IPv4 tail.
bool ipv6Char(char c) { return isHex(c) || c == ':' || c == '.'; }

constexpr unsigned kMaxPort = 65535;

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.size() - 1 : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') start = h.find(']');
  if (start == std::string_view::npos) return {};
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string Url::String() const {
  std::string s = Scheme + ":";
  if (HasAuthority) {
    s += "//";
    if (!UserInfo.empty()) s += UserInfo + "@";
    s += Host;
  }
  s += Path;
  if (!RawQuery.empty()) s += "?" + RawQuery;
  if (!Fragment.empty()) s += "#" + Fragment;
  return s;
}

core::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return core::Fail(fmt::format("parse \"{}\": {}", text, reason));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  size_t i = 0;
  while (i < rest.size() &&
         (std::isalpha(static_cast<unsigned char>(rest[i])) ||
          (i > 0 && (std::isdigit(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' ||
                     rest[i] == '.'))))
    i++;
  if (i == 0 || i >= rest.size() || rest[i] != ':') return fail("missing protocol scheme");
  // Schemes are case-insensitive: one spelling, so that every comparison of them holds.
  u.Scheme = std::string(rest.substr(0, i));
  for (char& c : u.Scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  rest.remove_prefix(i + 1);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.HasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.UserInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
      if (std::string e = badEscape(u.UserInfo); !e.empty()) return fail(fmt::format("invalid URL escape \"{}\"", e));
    }
    u.Host = std::string(authority);
    // Host and port are split at the first colon (after the brackets of an IPv6 literal), so
    // that "a:1:2" is refused rather than read as host "a:1".
    std::string_view name = authority, portPart;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      name = authority.substr(1, close - 1);
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart.front() != ':')
        return fail(fmt::format("invalid port \"{}\" after host", portPart));
      for (char c : name) {
        if (!ipv6Char(c)) return fail(fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
      }
    } else {
      if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        name = authority.substr(0, colon);
        portPart = authority.substr(colon);
      }
      for (char c : name) {
        if (!hostChar(c)) return fail(fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
      }
    }
    if (!portPart.empty()) {
      // A colon must be followed by a port number: an empty one would leave the dialler to guess.
      bool ok = portPart.size() >= 2 && portPart.size() <= 6;
      unsigned port = 0;
      for (size_t k = 1; ok && k < portPart.size(); k++) {
        ok = std::isdigit(static_cast<unsigned char>(portPart[k])) != 0;
        port = port * 10 + unsigned(portPart[k] - '0');
      }
      if (!ok || port > kMaxPort) return fail(fmt::format("invalid port \"{}\" after host", portPart));
    }
  }
  if (std::string e = badEscape(rest); !e.empty()) return fail(fmt::format("invalid URL escape \"{}\"", e));
  u.Path = std::string(rest);
  return u;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    v[key].push_back(std::move(value));
  }
  return v;
}

namespace {

std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }

std::string PathEscape(std::string_view s) {
  // "." and ".." are names of their own in a path: they are escaped too.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return escape(s, false);
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace net
