#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/error.h"
#include "rtclib/opt/logger.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/rtp.h"
#include "rtclib/rtp/source.h"
#include "rtclib/rtp/srtp.h"

namespace rtclib::rtp {

// "unknown source: %d"
core::Error ErrUnknownSource(uint32_t ssrc);
// A source without a stream cipher: nothing is sent in clear and nothing unauthenticated is
// served. "srtp: keys not set for source: %d"
core::Error ErrKeysNotSet(uint32_t ssrc);

// The RTP session of one peer connection: our sources and the peer's, SRTP protection of what
// we send and authentication and dispatch of what we receive.
//
// The source maps are not locked: they are filled during negotiation and by Remote in the
// receive task, before sending starts. SendRTP and SendRTCP may run on several tasks at once.
class Session {
 public:
  using RTPHandler = std::function<core::Status(const std::shared_ptr<Source>&, RTP&)>;
  using RTCPHandler = std::function<core::Status(const std::shared_ptr<Source>&, RTCP&)>;
  using SourceFactory = std::function<std::shared_ptr<Source>(uint32_t ssrc)>;

  // conn receives the protected packets; it outlives the session.
  explicit Session(opt::PacketConn& conn) : conn_(conn) {}

  const opt::Logger* Log = nullptr;
  RTPHandler ServeRTP;
  RTCPHandler ServeRTCP;
  // Makes a source for an SSRC that the peer did not announce; may give none.
  SourceFactory NewSource;

  void AddLocal(std::shared_ptr<Source> s);
  void AddRemote(std::shared_ptr<Source> s);
  // Gives every local source a stream cipher on local and every remote one on remote; remote
  // is kept for remote sources added later.
  void SetCipher(const std::shared_ptr<Cipher>& local, const std::shared_ptr<Cipher>& remote);

  std::shared_ptr<Source> Local(uint32_t ssrc) const;
  // The remote source, made through NewSource when it is not known yet; none otherwise.
  std::shared_ptr<Source> Remote(uint32_t ssrc);

  // Numbers the packet from its source and hands one protecting packer to the connection. The
  // packer runs later on the connection's task, so a packet that does not hold its bytes
  // (RTP::Held) is copied first; the caller's buffer may go as soon as this returns.
  core::Status SendRTP(RTP p);
  // Same with the source's SRTCP index; a null packet does nothing.
  core::Status SendRTCP(const RTCP* p);

  // Authenticates, decrypts (in place) and dispatches one RTP or RTCP datagram.
  core::Status ServePacket(std::span<uint8_t> datagram);

 private:
  opt::PacketConn& conn_;
  std::unordered_map<uint32_t, std::shared_ptr<Source>> local_;
  std::unordered_map<uint32_t, std::shared_ptr<Source>> remote_;
  std::shared_ptr<Cipher> cipher_;  // receiving keys
};

}  // namespace rtclib::rtp
