#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "rtclib/opt/pack.h"

namespace rtclib::opt {

using Deadline = std::chrono::steady_clock::time_point;

// A connection that carries whole packets.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual core::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // Reads one packet into buf; the count of bytes read.
  virtual core::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Sends each packer's packet as a separate packet, in order.
  virtual core::Status Send(const PackFuncs& packers) = 0;
  virtual core::Status SetDeadline(Deadline t) = 0;
  virtual core::Status SetReadDeadline(Deadline t) = 0;
  virtual core::Status SetWriteDeadline(Deadline t) = 0;
  virtual core::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

}  // namespace rtclib::opt
