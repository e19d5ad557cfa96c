/*
 * Picks the host's address for listening and keeps the registry of peers. Addresses are classified
 * by family: IPv4 by its high bits, IPv6 by the standard macros, with IPv4-mapped IPv6 checked by
 * the IPv4 rules. HostIP walks the platform's interface list and returns the first address that
 * passes, and DefaultTransportConfig turns it once into a listen address. The registry maps
 * generated IDs to peers under a shared mutex, with readers sharing it and changes taking it
 * exclusively.
 */
#include "rtclib/rtc/transport.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "net/socket.h"

#if defined(_WIN32)
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#endif

#include "core/log.h"
#include "rtclib/opt/id.h"

namespace rtclib::rtc {

namespace {

constexpr size_t kPeerIDLen = 16;

bool globalUnicast4(const in_addr& a) {
  uint32_t v = ntohl(a.s_addr);
  if (v == 0 || v == 0xFFFFFFFFu) return false;         // unspecified, broadcast
  if ((v >> 24) == 127) return false;                   // loopback
  if ((v >> 28) == 0xE) return false;                   // multicast 224/4
  if ((v >> 16) == ((169u << 8) | 254u)) return false;  // link-local 169.254/16
  return true;
}

bool globalUnicast6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    // The last 4 bytes of ::ffff:a.b.c.d hold the IPv4 address, already in network order as
    // in_addr expects.
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return globalUnicast4(v4);
  }
  // Unique local addresses such as fd00::1 pass.
  return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_MULTICAST(&a) &&
         !IN6_IS_ADDR_LINKLOCAL(&a);
}

}  // namespace

bool IsGlobalUnicast(std::string_view ip) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(ip);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return globalUnicast4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return globalUnicast6(v6);
  // Text that parses as neither family counts as not global.
  return false;
}

namespace {

// The text of `sa` when it is a global unicast address, or nothing.
std::string globalText(const sockaddr* sa) {
  // Zeroed, so a family other than IPv4 or IPv6 yields empty text.
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    if (!globalUnicast4(a->sin_addr)) return "";
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!globalUnicast6(a->sin6_addr)) return "";
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

#if defined(_WIN32)
std::string HostIP() {
  net::InitSockets();
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls: a few tries.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; i++) {
    buf.resize(size);
    // On ERROR_BUFFER_OVERFLOW the call writes the needed length into size, which the next try
    // resizes to.
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other failure, or overflow on all four tries, gives the same fallback as no address.
  if (rc != NO_ERROR) return "0.0.0.0";
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // Only adapters that are up are searched, in the order the system lists them.
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr) continue;
      if (auto text = globalText(u->Address.lpSockaddr); !text.empty()) return text;
    }
  }
  return "0.0.0.0";
}
#else
std::string HostIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "0.0.0.0";
  std::string found = "0.0.0.0";
  // Interface state is not checked here; the first passing address in list order wins.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (auto text = globalText(i->ifa_addr); !text.empty()) {
      found = text;
      break;
    }
  }
  // Reached on every path after a successful getifaddrs, since the loop only breaks.
  freeifaddrs(list);
  return found;
}
#endif

const TransportConfig& DefaultTransportConfig() {
  // A function-local static is initialised once even with concurrent callers, so the interfaces
  // are read on first use only.
  static const TransportConfig config = [] {
    auto ip = HostIP();
    bool v6 = ip.find(':') != std::string::npos;
    return TransportConfig{v6 ? "[" + ip + "]:0" : ip + ":0"};
  }();
  return config;
}

void Transport::addPeer(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mu_);
  std::string id;
  // Drawn until unused, so a NewID that keeps returning a taken ID loops here.
  do {
    id = NewID ? NewID() : opt::NewID(kPeerIDLen);
  } while (peers_.contains(id));
  peer->SetID(id);
  peers_[id] = peer;
  core::Logf("Transport: add peer {}", id);
  // GotPeer runs under the exclusive lock, so it must not call Find or any other member that locks
  // mu_.
  if (GotPeer) GotPeer(peer);
}

void Transport::removePeer(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mu_);
  auto id = peer->ID();
  auto it = peers_.find(id);
  // Only the registered peer of that ID: a stranger bearing a reused ID leaves it alone.
  if (it == peers_.end() || it->second != peer) return;
  peers_.erase(it);
  core::Logf("Transport: remove peer {}", id);
}

std::shared_ptr<Peer> Transport::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(id);
  // Null for an unknown ID.
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<rtp::Attr> Transport::Candidates() const {
  std::shared_lock lock(mu_);
  return candidates_;
}

void Transport::SetCandidates(std::vector<rtp::Attr> candidates) {
  std::unique_lock lock(mu_);
  candidates_ = std::move(candidates);
}

}  // namespace rtclib::rtc
