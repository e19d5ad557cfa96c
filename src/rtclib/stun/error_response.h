#pragma once

#include <string>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

// An error response: ERROR-CODE without a reason phrase, then MESSAGE-INTEGRITY when keyed,
// then FINGERPRINT. A 401 answers a request that could not be authenticated and so carries no
// integrity; a 487 answers an authenticated one and is signed like a success. Pack reads only
// the request's Method and Tx.
struct Error {
  stun::Message Message;  // the request answered
  int Code = 0;           // e.g. 401
  Bytes Key;              // empty: no MESSAGE-INTEGRITY

  void Pack(Bytes& buf) const;
  std::string String() const { return Message.String(); }
};

}  // namespace rtclib::stun
