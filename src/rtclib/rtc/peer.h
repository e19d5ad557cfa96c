#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "rtclib/opt/packet_conn.h"

namespace rtclib::rtc {

// What the transports need of a peer connection.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string ID() const = 0;
  virtual void SetID(std::string id) = 0;
  // Serves one packet received on conn. The bytes are the receive buffer's: they are valid
  // (and may be decrypted in place) only during the call. An error ends the connection's reader.
  virtual core::Status ServePacket(std::span<uint8_t> packet, opt::PacketConn& conn) = 0;
};

}  // namespace rtclib::rtc
