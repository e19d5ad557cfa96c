#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace net {

// An absolute URL taken apart as written: nothing is lower-cased or unescaped, so String()
// gives back the text that was parsed.
struct Url {
  std::string Scheme;
  std::string UserInfo;  // without the '@'
  std::string Host;      // host and optional ":port", as written
  std::string Path;      // escaped form
  std::string RawQuery;  // without the '?'
  std::string Fragment;  // without the '#'
  bool HasAuthority = false;

  std::string Hostname() const;  // Host without port or IPv6 brackets
  std::string Port() const;      // empty when there is none
  std::string String() const;
};

// Errors read `parse "<text>": <reason>`.
core::Result<Url> ParseUrl(std::string_view text);

// Query parameters by name, each with its values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;

Values ParseQuery(std::string_view rawQuery);
// Names in byte order, values in their order; both escaped for a query.
std::string EncodeQuery(const Values& values);
std::string QueryEscape(std::string_view s);
// s as one path segment: every byte but the unreserved ones (letters, digits, "-._~") as %XX,
// so a "/", "?", "#" or ".." in s cannot change which resource the path names.
std::string PathEscape(std::string_view s);

}  // namespace net
