/*
 * Encodes the success answer to a Binding request under the request's transaction id.
 */
#include "rtclib/stun/binding_response.h"

#include "rtclib/opt/pack.h"
#include "rtclib/stun/writer.h"

namespace rtclib::stun {

namespace {
// Header, XOR-MAPPED-ADDRESS with a value of at most 20 bytes, integrity and fingerprint.
constexpr size_t kMaxLen = HeaderLen + 4 + 20 + 24 + 8;
}  // namespace

void BindingResponse::Pack(Bytes& buf) const {
  opt::Alloc(buf, kMaxLen);
  size_t start = buf.size();
  newMessage(buf, Message.Method | ClassSuccess, Message.Tx);
  newXorAddrAttr(buf, Message.Tx, AttrXorMappedAddress, MappedAddr);
  pack(buf, Key, start);
}

}  // namespace rtclib::stun
