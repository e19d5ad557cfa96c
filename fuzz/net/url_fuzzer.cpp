// Arbitrary text as a link and as a query. Beyond not crashing: a URL that parses prints
// text that parses again to the same parts; its host and port agree (no colon or escape
// left in a host name, a port of digits only); the allow-list answers any host; and a query
// encodes to text that parses back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "net/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = net::ParseUrl(text)) {
    auto again = net::ParseUrl(u->String());
    check(again && again->Host == u->Host && again->Path == u->Path && again->RawQuery == u->RawQuery);
    std::string host = u->Hostname(), port = u->Port();
    check(host.find('%') == std::string::npos);
    if (!u->Host.starts_with("[")) {
      check(host.find(':') == std::string::npos);
      check(u->Host == (port.empty() ? host : host + ":" + port));
    }
    for (char c : port) check(c >= '0' && c <= '9');
    check(port.size() <= 5);
    bool allowed = config::LinkAllowed(u->Scheme, host);
    check(!allowed || host.size() <= config::kMaxHostLength);
  }
  (void)config::HostAllowed(text);

  net::Values v = net::ParseQuery(text);
  check(net::ParseQuery(net::EncodeQuery(v)) == v);
  return 0;
}
