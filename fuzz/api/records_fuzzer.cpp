// Arbitrary text as the service's JSON records (deep nesting included). Beyond not crashing:
// a record that decodes without error encodes to JSON that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void roundTrip(std::string_view text) {
  T first;
  if (!api::DecodeJSON(text, first)) return;
  std::string encoded = api::EncodeJSON(first);
  T second;
  check(api::DecodeJSON(encoded, second).has_value());
  check(api::EncodeJSON(second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<api::StreamingSettings>(text);
  roundTrip<api::StramingInfo>(text);
  roundTrip<api::SessionInfo>(text);
  api::MessageInfo m;
  (void)api::DecodeJSON(text, m);
  return 0;
}
