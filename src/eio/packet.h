#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON records inside engine.io frames.
namespace eio {

// The engine.io handshake record, the data of an open packet.
struct Session {
  std::string Sid;
  std::vector<std::string> Upgrades;
  int64_t PingInterval = 0;  // milliseconds
  int64_t PingTimeout = 0;   // milliseconds; not acted on
};

// A message packet's JSON: {"name":..,"data":{"messages":[..],"cursor":..}}.
struct Packet {
  std::string Name;
  bool HasData = false;
  std::vector<std::string> Messages;  // the only part of the server's data we act on
};

// Nothing when the text is not JSON, nests too deep, or a value has the wrong type: such
// packets are dropped.
std::optional<Session> DecodeSession(std::string_view text);
std::optional<Packet> DecodePacket(std::string_view text);

}  // namespace eio
