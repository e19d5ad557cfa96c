// Framed TCP reader: the first byte picks the size of each read, the rest is the byte stream.
// Every packet served is the next complete non-empty frame of the stream, in order; once the
// whole stream was read without an error of the reader's own, every complete frame was served.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "net/stream.h"
#include "rtclib/rtc/frame_conn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hands out the stream in reads of a fixed size, then the end of the stream.
class ChunkedStream : public net::Stream {
 public:
  ChunkedStream(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  core::Result<size_t> Read(std::span<uint8_t> b) override {
    if (data_.empty()) return core::Fail("EOF", core::ErrorKind::Eof);
    size_t n = std::min({chunk_, data_.size(), b.size()});
    std::copy_n(data_.begin(), n, b.begin());
    data_ = data_.subspan(n);
    return n;
  }
  core::Status Write(std::span<const uint8_t>) override { return {}; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  void Shutdown() override {}
  core::Status Close() override { return {}; }
  const std::string& RemoteAddr() const override { return addr_; }
  std::string LocalAddr() const override { return addr_; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  std::string addr_ = "fuzz";
};

class Keeper : public rtclib::rtc::Peer {
 public:
  std::string ID() const override { return "fuzz"; }
  void SetID(std::string) override {}
  core::Status ServePacket(std::span<uint8_t> p, rtclib::opt::PacketConn&) override {
    Packets.emplace_back(p.begin(), p.end());
    return {};
  }
  std::vector<Bytes> Packets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = size_t(data[0]) * 16 + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);

  std::vector<Bytes> frames;  // every complete non-empty frame, in order
  for (size_t at = 0; at + 2 <= stream.size();) {
    size_t len = size_t(stream[at]) << 8 | stream[at + 1];
    if (at + 2 + len > stream.size()) break;
    if (len > 0) frames.emplace_back(stream.begin() + long(at + 2), stream.begin() + long(at + 2 + len));
    at += 2 + len;
  }

  rtclib::rtc::FrameConn conn(std::make_unique<ChunkedStream>(stream, chunk));
  auto peer = std::make_shared<Keeper>();
  auto end = conn.Serve(peer);
  FUZZ_CHECK(!end);
  FUZZ_CHECK(peer->Packets.size() <= frames.size());
  FUZZ_CHECK(std::equal(peer->Packets.begin(), peer->Packets.end(), frames.begin()));
  if (end.error().Kind() == core::ErrorKind::Eof)
    FUZZ_CHECK(peer->Packets.size() == frames.size());
  else
    FUZZ_CHECK(end.error().Text() == "packet too long");
  return 0;
}
