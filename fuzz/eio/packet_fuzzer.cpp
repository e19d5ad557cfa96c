// Arbitrary text as the JSON of an open packet and of a message packet. Beyond not crashing
// (deep nesting included): what decodes, written out again as the server would, decodes to the
// same record.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "eio/packet.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using json = nlohmann::json;
  constexpr auto replace = json::error_handler_t::replace;

  if (auto s = eio::DecodeSession(text)) {
    json j = {{"sid", s->Sid}, {"upgrades", s->Upgrades}, {"pingInterval", s->PingInterval},
              {"pingTimeout", s->PingTimeout}};
    // Invalid UTF-8 does not survive dump's replacement; only valid records are compared.
    std::string again = j.dump(-1, ' ', false, replace);
    if (again == j.dump(-1, ' ', false, json::error_handler_t::ignore)) {
      auto back = eio::DecodeSession(again);
      check(back && back->Sid == s->Sid && back->Upgrades == s->Upgrades && back->PingInterval == s->PingInterval &&
            back->PingTimeout == s->PingTimeout);
    }
  }
  if (auto p = eio::DecodePacket(text)) {
    json j = {{"name", p->Name}};
    if (p->HasData) j["data"] = {{"messages", p->Messages}};
    std::string again = j.dump(-1, ' ', false, replace);
    if (again == j.dump(-1, ' ', false, json::error_handler_t::ignore)) {
      auto back = eio::DecodePacket(again);
      check(back && back->Name == p->Name && back->HasData == p->HasData && back->Messages == p->Messages);
    }
  }
  return 0;
}
