#pragma once

#include <string>

#include "rtclib/stun/message.h"

namespace rtclib::stun {

// The success response to a Binding request. Pack reads only the request's Method and Tx,
// which are copies, so it may run after the request's packet is gone.
struct BindingResponse {
  stun::Message Message;   // the request answered
  std::string MappedAddr;  // the requester's address as the connection sees it
  Bytes Key;               // empty: no MESSAGE-INTEGRITY

  // Appends XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY (with a key) and FINGERPRINT under the
  // request's transaction id.
  void Pack(Bytes& buf) const;
  std::string String() const { return Message.String(); }
};

}  // namespace rtclib::stun
