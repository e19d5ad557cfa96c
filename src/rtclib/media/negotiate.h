#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/media/format.h"
#include "rtclib/media/sdp.h"
#include "rtclib/opt/logger.h"
#include "rtclib/rtp/source.h"
#include "rtclib/rtp/srtp.h"

namespace rtclib::media {

// The local stream as negotiation sees it: the formats it offers, in preference order, and
// the source of the track of each format name (names compared exactly).
struct StreamTracks {
  std::vector<Format> Formats{};
  std::map<std::string, std::shared_ptr<const rtp::Source>> Tracks{};
};

// What a peer puts into its side of the SDP.
struct Local {
  std::string ID{};        // session name and ICE ufrag
  std::string Password{};  // ICE password; a secret, never logged
  // Offer SDES keys instead of a DTLS fingerprint (the peer has a preset cipher).
  bool PresetCipher = false;
  // The master key and salt our SDES crypto lines announce; the peer sends with them.
  std::span<const uint8_t> Master = rtp::DefaultMasterKey();
  std::string Fingerprint{};              // "sha-256 AB:..." of our DTLS certificate
  std::vector<std::string> Candidates{};  // candidate values of a server-side transport
  const StreamTracks* Stream = nullptr;
  const opt::Logger* Log = nullptr;
};

// A session record with our fixed lines: origin user "zarn", the peer ID as its name, an
// empty connection record (written as IN IP4 127.0.0.1), "msid-semantic" and "ice-options".
Session NewSession(const std::string& id);

// One offered media section with a single format; "inactive" and without sources when the
// stream has no track of that format.
Media CreateMediaOffer(const Local& local, const std::string& mode, const std::string& mid,
                       const Format& format);

// What we send on one local source.
struct SendPlan {
  std::shared_ptr<rtp::Source> Local{};  // a copy of the track's source
  std::string Track{};                   // the track's format name
  media::Format Format{};                // the first answer format: payload type, clock rate
  bool Enabled = true;
};

// What we receive from one remote source.
struct ReceivePlan {
  std::shared_ptr<rtp::Source> Local{};
  std::shared_ptr<rtp::Source> Remote{};
  std::string Track{};
  media::Format Format{};    // the selected format: its clock rate drives the receive clock
  int64_t Bitrate = 500000;  // bit/s asked for with TMMBR
};

// The outcome of negotiating a remote description. The peer connection applies it: ICE
// credentials to its agent, the fingerprint to its DTLS server, the cipher as incoming SRTP
// keys, the sources to its RTP session, and senders and receivers made from the plans.
struct Negotiation {
  Session Answer;
  std::string LocalUfrag{}, LocalPassword{};
  std::string RemoteUfrag{}, RemotePassword{};
  std::string Username{};  // remote ufrag ":" local ufrag, for the agent's checks
  std::string RemoteFingerprint{};
  // Incoming SRTP keys from an accepted SDES crypto line; none when keys come from DTLS.
  std::shared_ptr<rtp::Cipher> Cipher{};
  std::vector<std::shared_ptr<rtp::Source>> LocalSources{};
  std::vector<std::shared_ptr<rtp::Source>> RemoteSources{};
  std::map<uint32_t, SendPlan> Senders{};       // by local SSRC
  std::map<uint32_t, ReceivePlan> Receivers{};  // by remote SSRC
};

// Treats remote as the offer and builds our answer. Fails only when crypto lines were offered
// and none was usable (the last failure is returned). Sections without a usable format or
// track stay "inactive" and give no plans.
core::Result<Negotiation> Negotiate(const Session& remote, const Local& local);

// "recvonly" <-> "sendonly"; every other mode is kept.
std::string MirrorMode(const std::string& mode);

}  // namespace rtclib::media
