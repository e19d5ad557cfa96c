/*
 * Decodes handshake and message-packet JSON into Session and Packet. Over-deep text is refused
 * before parsing, and any parse or type exception turns into an empty result. Missing and null
 * keys are treated alike and leave the defaults.
 */
#include "eio/packet.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/nesting.h"

namespace eio {

namespace {

using json = nlohmann::json;

// A JSON integer that fits in 64 bits; anything else makes the record invalid.
int64_t int64Of(const json& v) {
  // Checked before the signed read, which would otherwise turn a value such as 9223372036854775808
  // into a negative number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
    throw std::out_of_range("integer overflow");
  // Floats and non-numbers fail here, so 1.5 is rejected rather than truncated.
  if (!v.is_number_integer()) throw std::invalid_argument("not an integer");
  return v.get<int64_t>();
}

}  // namespace

std::optional<Session> DecodeSession(std::string_view text) {
  if (!core::JsonDepthWithin(text)) return std::nullopt;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return std::nullopt;
    Session s;
    // A non-string sid throws a type error, which is caught below.
    if (auto it = j.find("sid"); it != j.end() && !it->is_null()) s.Sid = it->get<std::string>();
    if (auto it = j.find("upgrades"); it != j.end() && !it->is_null())
      s.Upgrades = it->get<std::vector<std::string>>();
    if (auto it = j.find("pingInterval"); it != j.end() && !it->is_null()) s.PingInterval = int64Of(*it);
    if (auto it = j.find("pingTimeout"); it != j.end() && !it->is_null()) s.PingTimeout = int64Of(*it);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Packet> DecodePacket(std::string_view text) {
  if (!core::JsonDepthWithin(text)) return std::nullopt;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return std::nullopt;
    Packet p;
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) p.Name = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
      // A data value that is not an object invalidates the whole packet, unlike a missing or null
      // one.
      if (!it->is_object()) return std::nullopt;
      p.HasData = true;
      if (auto m = it->find("messages"); m != it->end() && !m->is_null())
        p.Messages = m->get<std::vector<std::string>>();
      // The server's cursor is ignored, but a wrong type still makes the packet invalid.
      if (auto c = it->find("cursor"); c != it->end() && !c->is_null()) (void)int64Of(*c);
    }
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace eio
