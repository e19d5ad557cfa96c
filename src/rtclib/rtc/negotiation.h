#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/error.h"
#include "rtclib/media/negotiate.h"
#include "rtclib/rtc/receiver.h"
#include "rtclib/rtc/stream.h"
#include "rtclib/rtp/session.h"

namespace rtclib::rtc {

// The stream as media::Negotiate sees it: its formats in preference order and a copy of the
// source of each format's track.
media::StreamTracks NegotiationTracks(const Stream& stream);

// The senders and receivers a negotiation gives a peer.
struct Negotiated {
  std::map<uint32_t, std::shared_ptr<Sender>> Senders{};      // by local SSRC
  std::map<uint32_t, std::shared_ptr<Receiver>> Receivers{};  // by remote SSRC
};

// Applies the outcome of media::Negotiate to a peer: adds its local and remote sources to
// session and makes a Sender (owned by owner, on the stream's track of the plan, with the
// negotiated format) per send plan and a Receiver (its clock at the format's clock rate) per
// receive plan. A plan naming a track the stream lacks fails before anything is added or made.
// session must outlive what is returned; the senders are not started.
core::Result<Negotiated> ApplyNegotiation(const media::Negotiation& n, rtp::Session& session, const Stream& stream,
                                          Origin owner);

}  // namespace rtclib::rtc
