/*
 * Encodes a STUN error response with a bare ERROR-CODE, reusing the request's transaction id.
 */
#include "rtclib/stun/error_response.h"

#include "rtclib/opt/pack.h"
#include "rtclib/stun/writer.h"

namespace rtclib::stun {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           Reserved, should be 0         |Class|     Number    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      Reason Phrase (variable)                                ..
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
namespace {
constexpr size_t kClass = 2;
constexpr size_t kNumber = 3;
// Header, ERROR-CODE with its 4-byte value, integrity and fingerprint; no reason phrase is
// written, so this size is exact.
constexpr size_t kMaxLen = HeaderLen + 8 + 24 + 8;
}  // namespace

void Error::Pack(Bytes& buf) const {
  opt::Alloc(buf, kMaxLen);
  size_t start = buf.size();
  newMessage(buf, Message.Method | ClassError, Message.Tx);
  uint8_t code[4] = {};
  // Splits the code into class and number: 487 gives class 4 and number 87, the layout serveError
  // reads back.
  code[kClass] = uint8_t(Code / 100);
  code[kNumber] = uint8_t(Code % 100);
  newAttr(buf, AttrErrorCode, code);
  pack(buf, Key, start);
}

}  // namespace rtclib::stun
