#include "rtclib/rtc/frame_conn.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "net/tcp.h"
#include "rtclib/opt/recover.h"

namespace rtclib::rtc {

const core::Error ErrPacketTooLong("packet too long");

namespace {

// A frame:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |             LENGTH            |  packet (STUN, DTLS, SRTP,   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  SRTCP): LENGTH bytes ...    |
//
// LENGTH 0 carries nothing and is skipped.
constexpr size_t kLenSize = 2;
constexpr size_t kMaxFrame = 0xFFFF;

}  // namespace

FrameConn::FrameConn(std::unique_ptr<net::Stream> conn, FrameConnSettings settings)
    : conn_(std::move(conn)), settings_(settings) {
  buf_.reserve(settings_.SendBuffer);
}

core::Status FrameConn::Close() {
  return conn_->Close();
}

std::string FrameConn::LocalAddr() const {
  return conn_->LocalAddr();
}

std::string FrameConn::RemoteAddr() const {
  return conn_->RemoteAddr();
}

core::Result<size_t> FrameConn::Read(std::span<uint8_t> buf) {
  return conn_->Read(buf);
}

core::Result<size_t> FrameConn::Write(std::span<const uint8_t> buf) {
  if (auto st = conn_->Write(buf); !st) return std::unexpected(st.error());
  return buf.size();
}

core::Status FrameConn::SetDeadline(opt::Deadline t) {
  conn_->SetDeadline(t);
  return {};
}

core::Status FrameConn::SetReadDeadline(opt::Deadline t) {
  conn_->SetReadDeadline(t);
  return {};
}

core::Status FrameConn::SetWriteDeadline(opt::Deadline t) {
  conn_->SetWriteDeadline(t);
  return {};
}

void FrameConn::Shutdown() {
  conn_->Shutdown();
}

core::Status FrameConn::Pack(const opt::PackFunc& packer) {
  const size_t at = buf_.size();
  buf_.resize(at + kLenSize);
  buf_[at] = buf_[at + 1] = 0;
  packer(buf_);
  const size_t len = buf_.size() - at - kLenSize;
  // A length that does not fit would be written cut and desynchronise the stream for good.
  if (len > kMaxFrame) {
    buf_.resize(at);
    return core::Fail(ErrPacketTooLong);
  }
  core::PutU16(std::span<uint8_t>(buf_).subspan(at), uint16_t(len));
  return {};
}

core::Status FrameConn::Flush() {
  if (buf_.empty()) return {};
  if (!failed_) {
    buf_.clear();
    return failed_;
  }
  auto st = conn_->Write(buf_);
  const size_t n = buf_.size();
  buf_.clear();  // keeps the capacity
  if (st) {
    out_.Add(int64_t(n));
    written_ += n;
  } else {
    failed_ = st;
  }
  return st;
}

std::optional<size_t> FrameConn::Unacked() const {
  if (const auto* tcp = dynamic_cast<const net::TcpConn*>(conn_.get())) return tcp->Unacked();
  return std::nullopt;
}

core::Status FrameConn::Send(const opt::PackFuncs& packers) {
  core::Status packed;
  for (const auto& p : packers)
    if (auto st = Pack(p); !st && packed) packed = st;
  if (auto st = Flush(); !st) return st;
  return packed;
}

core::Status FrameConn::Serve(std::shared_ptr<Peer> peer) {
  // What Serve gives when a failure escapes the loop (the handler has reported it).
  core::Status result = core::Fail("frame conn: reader failed");
  opt::Recover([&] { result = serve(std::move(peer)); });
  return result;
}

core::Status FrameConn::serve(std::shared_ptr<Peer> peer) {
  // Unconsumed bytes are in[head, tail). Complete frames are served in place; the bytes of a
  // frame still arriving move to the front when less than MaxPending remains behind it, so a
  // buffer of twice MaxPending always has room for the next read.
  std::vector<uint8_t> in(std::max(settings_.ReadBuffer, 2 * settings_.MaxPending));
  size_t head = 0, tail = 0;
  auto idle = [&] { conn_->SetReadDeadline(net::Stream::Clock::now() + settings_.IdleTimeout); };
  idle();
  for (;;) {
    auto n = conn_->Read(std::span<uint8_t>(in).subspan(tail));
    if (!n) return core::Fail(n.error());
    in_.Add(int64_t(*n));
    tail += *n;
    if (OnRead) OnRead(*n);

    while (tail - head >= kLenSize) {
      const size_t len = core::U16(std::span<const uint8_t>(in).subspan(head));
      if (tail - head < kLenSize + len) {
        if (kLenSize + len > settings_.MaxPending) return core::Fail(ErrPacketTooLong);
        break;
      }
      if (len > 0) {
        auto packet = std::span<uint8_t>(in).subspan(head + kLenSize, len);
        if (!peer) {
          if (!PeerFromPacket) return core::Fail("no peer for packet");
          auto found = PeerFromPacket(packet);
          if (!found) return core::Fail(found.error());
          peer = std::move(*found);
        }
        if (auto st = peer->ServePacket(packet, *this); !st) return st;
        idle();
      }
      head += kLenSize + len;
    }

    if (in.size() - head < settings_.MaxPending) {
      std::memmove(in.data(), in.data() + head, tail - head);
      tail -= head;
      head = 0;
    }
  }
}

}  // namespace rtclib::rtc
