#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace rtclib::opt {

// A packer appends exactly one packet to the caller's buffer (which may be reallocated).
using PackFunc = std::function<void(std::vector<uint8_t>& buf)>;

// Packers applied in order to one buffer; a connection sends each packer's packet separately.
struct PackFuncs : std::vector<PackFunc> {
  using std::vector<PackFunc>::vector;
  void Pack(std::vector<uint8_t>& buf) const;
};

// Lengthens buf by n bytes. Within the capacity the storage stays; otherwise the capacity
// becomes at least 1024 and is doubled until it holds the new length, so a packet writer's
// buffer settles after a few packets.
void Grow(std::vector<uint8_t>& buf, size_t n);

// Makes room for n more bytes without changing the length, by the same capacity rule.
void Alloc(std::vector<uint8_t>& buf, size_t n);

}  // namespace rtclib::opt
