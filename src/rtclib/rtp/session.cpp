/*
 * Keeps the SSRC-keyed local and remote Source maps of a session and routes packets through them.
 * SetCipher gives each source its own StreamCipher bound to its SSRC, and remote sources made
 * later through NewSource get one from the kept receiving cipher. SendRTP and SendRTCP look up the
 * local source, take its next sequence or SRTCP index and hand a packer closure to the connection.
 * ServePacket finds or makes the remote source, requires its cipher, and parses, decrypts and
 * dispatches the datagram as RTCP or RTP.
 */
#include "rtclib/rtp/session.h"

#include <fmt/format.h>

namespace rtclib::rtp {

core::Error ErrUnknownSource(uint32_t ssrc) {
  return core::Error(fmt::format("unknown source: {}", ssrc));
}

core::Error ErrKeysNotSet(uint32_t ssrc) {
  return core::Error(fmt::format("srtp: keys not set for source: {}", ssrc));
}

void Session::AddLocal(std::shared_ptr<Source> s) {
  opt::Printf(Log, "local: {}", s->String());
  // The SSRC is read before the pointer is moved; a source with an SSRC already present replaces
  // the old entry.
  auto ssrc = s->SSRC;
  local_[ssrc] = std::move(s);
}

void Session::AddRemote(std::shared_ptr<Source> s) {
  opt::Printf(Log, "remote: {}", s->String());
  auto ssrc = s->SSRC;
  remote_[ssrc] = std::move(s);
}

void Session::SetCipher(const std::shared_ptr<Cipher>& local, const std::shared_ptr<Cipher>& remote) {
  // A null cipher clears that side's stream ciphers, so later sends or receives there fail with
  // ErrKeysNotSet.
  for (auto& [ssrc, s] : local_) s->Cipher = local ? std::make_shared<StreamCipher>(local, ssrc) : nullptr;
  for (auto& [ssrc, s] : remote_) s->Cipher = remote ? std::make_shared<StreamCipher>(remote, ssrc) : nullptr;
  cipher_ = remote;
}

std::shared_ptr<Source> Session::Local(uint32_t ssrc) const {
  auto it = local_.find(ssrc);
  return it == local_.end() ? nullptr : it->second;
}

std::shared_ptr<Source> Session::Remote(uint32_t ssrc) {
  if (auto it = remote_.find(ssrc); it != remote_.end()) return it->second;
  if (!NewSource) return nullptr;
  auto s = NewSource(ssrc);
  if (!s) return nullptr;
  if (cipher_) s->Cipher = std::make_shared<StreamCipher>(cipher_, s->SSRC);
  // The new source is stored under the SSRC it carries, as set by NewSource.
  AddRemote(s);
  return s;
}

core::Status Session::SendRTP(RTP p) {
  auto s = Local(p.SSRC);
  if (!s) return core::Fail(ErrUnknownSource(p.SSRC));
  auto stream = s->Cipher;
  if (!stream) return core::Fail(ErrKeysNotSet(p.SSRC));
  // The closure runs later on the connection's task, so the bytes are owned before capture.
  if (!p.Held) p = p.Own();
  // fetch_add returns the value before the increment, so concurrent senders each get a distinct
  // number.
  p.Seq = s->Seq.fetch_add(1);
  return conn_.Send(
      {[pkt = SRTP{std::move(p), std::move(stream)}](std::vector<uint8_t>& buf) { pkt.Pack(buf); }});
}

core::Status Session::SendRTCP(const RTCP* p) {
  if (p == nullptr) return {};
  auto s = Local(p->SSRC);
  if (!s) return core::Fail(ErrUnknownSource(p->SSRC));
  auto stream = s->Cipher;
  if (!stream) return core::Fail(ErrKeysNotSet(p->SSRC));
  SRTCP pkt{*p, std::move(stream)};
  // The SRTCP index is counted per source, apart from the RTP sequence.
  pkt.Packet.Seq = s->CSeq.fetch_add(1);
  return conn_.Send({[pkt = std::move(pkt)](std::vector<uint8_t>& buf) { pkt.Pack(buf); }});
}

core::Status Session::ServePacket(std::span<uint8_t> datagram) {
  auto ssrc = SSRC(datagram);
  if (!ssrc) return core::Fail(ssrc.error());
  auto s = Remote(*ssrc);
  if (!s) return core::Fail(ErrUnknownSource(*ssrc));
  // Before the keys are known nothing from the peer can be authenticated.
  auto stream = s->Cipher;
  if (!stream) return core::Fail(ErrKeysNotSet(*ssrc));
  if (IsRTCP(datagram)) {
    auto p = ParseRTCP(datagram, stream.get());
    if (!p) return core::Fail(p.error());
    opt::Printf(Log, "< {}", p->String());
    // Without a handler the packet is still authenticated and counts as served.
    return ServeRTCP ? ServeRTCP(s, *p) : core::Status{};
  }
  auto p = ParseRTP(datagram, stream.get());
  if (!p) return core::Fail(p.error());
  return ServeRTP ? ServeRTP(s, *p) : core::Status{};
}

}  // namespace rtclib::rtp
