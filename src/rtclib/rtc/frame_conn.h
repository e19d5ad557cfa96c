#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/stream.h"
#include "rtclib/opt/packet_conn.h"
#include "rtclib/rtc/bitrate.h"
#include "rtclib/rtc/peer.h"

namespace rtclib::rtc {

extern const core::Error ErrPacketTooLong;  // "packet too long"

// Sizes and periods of a framed connection; tests shrink them.
struct FrameConnSettings {
  // The reader ends when no packet was served for this long.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(60);
  // A frame still arriving may be at most this long, its length field included.
  size_t MaxPending = 2048;
  // Receive buffer; at least twice MaxPending so that a pending frame always fits.
  size_t ReadBuffer = 4096;
  // Initial capacity of the send buffer.
  size_t SendBuffer = 2048;
};

// Packets over a byte stream, each behind a 16-bit big-endian length (RFC 4571, ICE over TCP).
//
// Writers (Send, Pack, Flush) are serialised by the owning peer's lock, so the send buffer has
// no lock of its own; the reader task (Serve) runs beside them and touches only its own buffer.
// To stop: Shutdown (wakes the reader), join the reader, then Close.
class FrameConn : public opt::PacketConn {
 public:
  using PeerLookup = std::function<core::Result<std::shared_ptr<Peer>>(std::span<const uint8_t> packet)>;

  explicit FrameConn(std::unique_ptr<net::Stream> conn, FrameConnSettings settings = {});

  // Finds the peer of a connection whose peer is not known yet (server side).
  PeerLookup PeerFromPacket;
  // Called on the reader task after every read with its byte count (tests wait on it).
  std::function<void(size_t)> OnRead;

  // The stream itself, unframed.
  core::Status Close() override;
  std::string LocalAddr() const override;
  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::string RemoteAddr() const override;
  core::Status SetDeadline(opt::Deadline t) override;
  core::Status SetReadDeadline(opt::Deadline t) override;
  core::Status SetWriteDeadline(opt::Deadline t) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;

  // Frames every packer's packet and writes them all with one write. A packet too long for a
  // frame is left out and its error returned after the others were written.
  core::Status Send(const opt::PackFuncs& packers) override;
  // Frames one packet into the send buffer; "packet too long" (and nothing added) past 65535 bytes.
  core::Status Pack(const opt::PackFunc& packer);
  // Writes the send buffer, which is emptied even when the write fails. A failed write may have
  // sent part of the buffer, after which no later frame could be told apart on the stream: every
  // later write fails with the first failure, and nothing more is written.
  core::Status Flush();

  // The reader: hands every received packet to peer (or to the peer PeerFromPacket finds when
  // peer is null) until a read fails, the idle time-out passes, a frame is too long, or the
  // peer refuses a packet; returns why. Never closes the stream.
  core::Status Serve(std::shared_ptr<Peer> peer);
  // Makes a blocked Serve return; may be called from any task.
  void Shutdown();

  // Bytes written in all, and of those the ones the other side has not acknowledged yet (none
  // where the stream cannot tell: then written counts as delivered).
  uint64_t Written() const { return written_.load(); }
  std::optional<size_t> Unacked() const;

  net::Stream& Conn() { return *conn_; }
  const BitrateCounter& In() const { return in_; }
  const BitrateCounter& Out() const { return out_; }

 private:
  core::Status serve(std::shared_ptr<Peer> peer);

  const std::unique_ptr<net::Stream> conn_;
  const FrameConnSettings settings_;
  std::vector<uint8_t> buf_;  // send buffer; owned by the writers
  core::Status failed_;       // the first failed write; owned by the writers
  BitrateCounter in_, out_;
  std::atomic<uint64_t> written_{0};
};

}  // namespace rtclib::rtc
