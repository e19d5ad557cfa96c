#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtclib/rtc/peer.h"
#include "rtclib/rtp/source.h"

namespace rtclib::rtc {

// The server side's registry of peers and the "candidate" lines it offers.
class Transport {
 public:
  // Told of every new peer, under the registry's lock.
  std::function<void(const std::shared_ptr<Peer>&)> GotPeer;

  // Gives the peer an ID that no registered peer has and registers it.
  void addPeer(const std::shared_ptr<Peer>& peer);
  void removePeer(const std::shared_ptr<Peer>& peer);
  std::shared_ptr<Peer> Find(const std::string& id) const;

  std::vector<rtp::Attr> Candidates() const;
  void SetCandidates(std::vector<rtp::Attr> candidates);

  // The ID source; tests replace it to force collisions.
  std::function<std::string()> NewID;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;  // guarded by mu_
  std::vector<rtp::Attr> candidates_;                   // guarded by mu_
};

struct TransportConfig {
  std::string Address;  // host:port to listen on
};

// The host's IP and port 0, made once.
const TransportConfig& DefaultTransportConfig();

// The first global unicast address among the host's interfaces; "0.0.0.0" when there is none.
std::string HostIP();
// Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
bool IsGlobalUnicast(std::string_view ip);

}  // namespace rtclib::rtc
