// Handshake messages of arbitrary records: the parsed body stays inside the record, a
// canonically framed message frames back to its own bytes, and a fresh server fed the record
// neither crashes nor answers anything but a ClientHello: with its flight, or with one alert
// for a client it cannot serve.
#include <cstdint>
#include <vector>

#include "check.h"
#include "core/bytes.h"
#include "rtclib/dtls/conn.h"
#include "rtclib/dtls/handshake.h"

namespace dtls = rtclib::dtls;

namespace {

class Sink : public rtclib::opt::PacketConn {
 public:
  core::Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail("unused"); }
  std::string RemoteAddr() const override { return ""; }
  core::Status Send(const rtclib::opt::PackFuncs& p) override {
    sent += p.size();
    for (const auto& pack : p) {
      std::vector<uint8_t> b;
      pack(b);
      last = b;
    }
    return {};
  }
  std::vector<uint8_t> last;
  core::Status SetDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Status SetReadDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Status SetWriteDeadline(rtclib::opt::Deadline) override { return {}; }
  core::Result<size_t> Write(std::span<const uint8_t>) override { return core::Fail("unused"); }
  size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = dtls::parseHandshake(in);
  if (m) {
    FUZZ_CHECK(m->Raw.size() == size && m->Payload.size() + dtls::kHandshakeHeaderLen == size);
    FUZZ_CHECK(m->FragmentOffset + m->Payload.size() <= m->Length);
    (void)m->String();
    bool canonical = core::U24(in.subspan(1)) == m->Payload.size() && core::U24(in.subspan(6)) == 0 &&
                     core::U24(in.subspan(9)) == m->Payload.size();
    if (canonical)
      FUZZ_CHECK(dtls::frameHandshake(m->Type, m->MessageSeq, m->Payload) ==
                 std::vector<uint8_t>(in.begin(), in.end()));
  }

  // The same bytes as a plaintext handshake record to a fresh server.
  Sink sink;
  dtls::Conn conn;
  conn.SetConn(&sink);
  dtls::Record r;
  r.Type = dtls::kTypeHandshake;
  r.Payload = in;
  std::vector<uint8_t> wire;
  r.Pack(wire);
  if (wire.size() - dtls::kRecordHeaderLen != size) return 0;  // longer than a record holds
  auto st = conn.ServePacket(wire);
  auto fragments = dtls::parseHandshakeFragments(in);
  if (!fragments) FUZZ_CHECK(!st.has_value());
  if (sink.sent == 1) {
    // An alert, and the handshake stays where it was.
    FUZZ_CHECK(sink.last.size() == dtls::kRecordHeaderLen + 2 && sink.last[0] == dtls::kTypeAlert);
    FUZZ_CHECK(!st.has_value() && conn.State() == dtls::kWaitClientHello);
  } else {
    // Our first flight, once, however often the record repeats the ClientHello.
    FUZZ_CHECK(sink.sent == 0 || sink.sent == 5);
    FUZZ_CHECK(sink.sent == 0 || conn.State() == dtls::kFlightSent);
  }
  return 0;
}
