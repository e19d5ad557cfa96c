// Arbitrary bytes as a polling payload. Beyond not crashing: every frame lies inside the input,
// and the frames handled before any fault encode to a payload that parses back to the same
// frames without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eio/payload.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  eio::Payload p = eio::ParsePayload(text);

  size_t used = 0;
  for (const auto& f : p.Frames) {
    check(f.Data.data() >= text.data() && f.Data.data() + f.Data.size() <= text.data() + text.size());
    used += f.Data.size() + 1;
  }
  check(used <= size);
  check(p.Err.has_value() || size == 0 || !p.Frames.empty());
  check(!p.Malformed || p.Err.has_value());

  std::string again;
  for (const auto& f : p.Frames) eio::AppendFrame(again, f.Type, f.Data);
  eio::Payload q = eio::ParsePayload(again);
  check(!q.Err.has_value());
  check(q.Frames == p.Frames);
  return 0;
}
