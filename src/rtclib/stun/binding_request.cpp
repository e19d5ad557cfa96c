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
  if (Tx)
    newMessage(buf, MethodBinding | ClassRequest, *Tx);
  else
    newMessage(buf, MethodBinding | ClassRequest);
  newAttr(buf, AttrUsername, Username);
  uint16_t role = Controlled ? AttrIceControlled : AttrIceControlling;
  if (TieBreaker)
    newTieBreakerAttr(buf, role, *TieBreaker);
  else
    newTieBreakerAttr(buf, role);
  // There is a single candidate pair, so every check of the controlling side nominates it.
  if (!Controlled) newAttr(buf, AttrUseCandidate, {});
  uint8_t priority[4];
  core::PutU32(priority, Priority);
  newAttr(buf, AttrPriority, priority);
  pack(buf, Key, start);
}

}  // namespace rtclib::stun
