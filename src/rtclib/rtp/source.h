#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtclib/rtp/srtp.h"

namespace rtclib::rtp {

// One SDP attribute ("a=key:value").
struct Attr {
  std::string Key;
  std::string Value;
  bool operator==(const Attr&) const = default;
};

// A synchronisation source of one peer connection, ours or the peer's.
struct Source {
  uint32_t SSRC = 0;
  std::string CName;
  std::string MSID;   // media stream id
  std::string Label;  // track id
  // Set once the keys are known; senders and the receive task only read it afterwards.
  std::shared_ptr<StreamCipher> Cipher;
  // Next RTP sequence number and SRTCP index to send; several tasks send on one source.
  std::atomic<uint64_t> Seq{0};
  std::atomic<uint32_t> CSeq{0};

  // The RFC 5576 attributes "ssrc" with "<ssrc> cname:<cname>" and "<ssrc> msid:<msid> <label>".
  std::vector<Attr> Attrs() const;
  std::string String() const;
};

using Sources = std::map<uint32_t, std::shared_ptr<Source>>;

// The sources announced by the "ssrc" attributes of one media description.
Sources NewSources(std::span<const Attr> attrs);

// A new local SSRC: consecutive calls give consecutive values.
uint32_t NewSSRC();

}  // namespace rtclib::rtp
