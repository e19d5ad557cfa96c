#pragma once

#include <string>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

// An error response: ERROR-CODE without a reason phrase, then FINGERPRINT. It carries no
// integrity: it answers requests that could not be authenticated. Pack reads only the
// request's Method and Tx.
struct Error {
  stun::Message Message;  // the request answered
  int Code = 0;           // e.g. 401

  void Pack(Bytes& buf) const;
  std::string String() const { return Message.String(); }
};

}  // namespace rtclib::stun
