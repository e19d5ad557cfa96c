#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace net {

// A connected byte stream (plain TCP or TLS over it).
//
// One task may read while another writes. Shutdown may be called from any task to make a
// blocked Read or Write return (so a reader task can be woken and joined before Close);
// Close releases the connection and must not race with them.
class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Stream() = default;

  // Reads at least one byte. The end of the stream is an error of kind Eof, a passed
  // deadline one of kind Timeout.
  virtual core::Result<size_t> Read(std::span<uint8_t> b) = 0;
  // Writes all of `b` or fails.
  virtual core::Status Write(std::span<const uint8_t> b) = 0;
  // Deadlines of reads and of writes; Clock::time_point::max() means none. A deadline may be
  // moved while a Read or Write waits, and the wait follows it.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  // Both deadlines at once.
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void Shutdown() = 0;
  virtual core::Status Close() = 0;
  // "host:port" of the peer as dialled.
  virtual const std::string& RemoteAddr() const = 0;
  // "host:port" of our end; empty once closed.
  virtual std::string LocalAddr() const = 0;
};

}  // namespace net
