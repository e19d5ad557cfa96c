// Arbitrary bytes as a received command message, taken apart as the reading task does. Beyond
// not crashing: a reply has its transaction id, the arguments that follow decode one by one
// inside the message, and every decoded object has its keys sorted and unique.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtmp/conn.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkValue(const rtmp::Value& v, int depth) {
  check(depth <= rtmp::kMaxDepth + 1);
  const rtmp::Dict* d = v.Object();
  if (d == nullptr) return;
  check(d->Size() <= rtmp::kMaxKeys);
  for (size_t i = 0; i < d->Size(); i++) {
    if (i > 0) check(d->Entries()[i - 1].first < d->Entries()[i].first);
    checkValue(d->Entries()[i].second, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cmd = rtmp::ParseCommand(std::span<const uint8_t>(data, size));
  if (!cmd) return 0;
  check(!cmd->Txn || cmd->Name == "_result" || cmd->Name == "_error");
  check(cmd->Args.Pos() <= size);
  for (;;) {
    size_t p = cmd->Args.Pos();
    rtmp::Value v = cmd->Args.Read();
    check(cmd->Args.Pos() <= size);
    checkValue(v, 0);
    if (cmd->Args.Pos() == p) break;
  }
  return 0;
}
