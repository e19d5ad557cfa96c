#include "rtclib/stun/binding_request.h"

#include "core/bytes.h"
#include "rtclib/opt/pack.h"
#include "rtclib/stun/writer.h"

namespace rtclib::stun {

namespace {
// Header, the fixed attributes, integrity and fingerprint.
constexpr size_t kFixedLen = HeaderLen + 12 + 4 + 8 + 24 + 8;
}  // namespace

void BindingRequest::Pack(Bytes& buf) const {
  opt::Alloc(buf, kFixedLen + 4 + Username.size() + 3);
  size_t start = buf.size();
  newMessage(buf, MethodBinding | ClassRequest);
  newAttr(buf, AttrUsername, Username);
  newTieBreakerAttr(buf, Controlled ? AttrIceControlled : AttrIceControlling);
  // There is a single candidate pair, so every check nominates it.
  newAttr(buf, AttrUseCandidate, {});
  uint8_t priority[4];
  core::PutU32(priority, Priority);
  newAttr(buf, AttrPriority, priority);
  pack(buf, Key, start);
}

}  // namespace rtclib::stun
