#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capturing/capturing.h"
#include "capturing/h264.h"
#include "capturing/timecode.h"
#include "core/channel.h"
#include "core/error.h"
#include "net/stream.h"
#include "rtmp/amf.h"
#include "rtmp/chunk.h"

namespace rtmp {

struct Settings {
  std::chrono::milliseconds ConnTimeout{10000};  // opening a TCP connection
  // TLS handshake, each half of the RTMP handshake, waiting for a reply or a status.
  std::chrono::milliseconds Timeout{15000};
  // Each write once publishing runs: a server that stops reading fails the write after this.
  std::chrono::milliseconds WriteTimeout{15000};
  // Candidate ports: the link's own or DefaultPort, then TlsPort (TLS, then plain), then
  // PlainPort. An rtmps link uses its own port or TlsPort, with TLS only.
  std::string DefaultPort = "1935";
  std::string TlsPort = "443";
  std::string PlainPort = "80";
  bool Debug = false;  // hex dumps of every read and write in the log
};

// The byte counts that the adaptive bitrate reads from a publisher connection.
class ByteCounters {
 public:
  virtual ~ByteCounters() = default;
  virtual int64_t BytesSent() const = 0;
  virtual int64_t BytesAcked() const = 0;
  // The window after which the server acknowledges, as it announced it; 0 when it did not.
  virtual int64_t AckWindow() const { return 0; }
};

// Running total of the bytes the server acknowledged, from its 32-bit sequence numbers.
class AckCounter {
 public:
  void Add(uint32_t seq);
  int64_t Acked() const { return acked_; }

 private:
  std::atomic<int64_t> acked_{0};
  uint32_t last_ = 0;
};

// Unasked commands of this many names are logged, each once.
inline constexpr size_t kLoggedCommands = 16;

// Commands and control messages are chunked into a buffer of this size.
inline constexpr size_t kCommandBufferSize = 1024;
// Room in front of a picture body for chunking it in place.
inline constexpr size_t kFrameRoom = 1024;

// AVC sequence header body from the encoder's SPS and PPS.
core::Result<std::vector<uint8_t>> SequenceHeader(const capturing::H264Header& header);
// Lays the picture body out in `buf` behind enough room for its chunk headers (growing `buf`
// when needed, never shrinking it) and chunks it in place from the start of `buf`; returns
// the bytes to write.
core::Result<size_t> PackPicture(std::vector<uint8_t>& buf, ChunkStream& cs, uint32_t ts,
                                 const capturing::H264Picture& picture, size_t chunkSize);

// A received command taken apart: its name and, for "_result" and "_error", the transaction id
// (absent when it is no 32-bit count); Args is positioned after them.
struct Command {
  std::string Name;
  std::optional<uint32_t> Txn;
  AMF Args;
};
core::Result<Command> ParseCommand(std::span<const uint8_t> msg);

// The client side of an RTMP publishing session.
//
// Two tasks use it: the stream's task (Dial, Publish, AddFrame, Close) and the reading task
// that Dial starts. writeMu_ serialises chunking and writing of each outgoing message, so
// messages of the two tasks never mix on the wire. Close (or destruction) ends the reading
// task and joins it on the caller's thread.
class Conn : public capturing::Conn, public ByteCounters {
 public:
  static core::Result<std::unique_ptr<Conn>> Dial(const std::string& link, const Settings& settings = {});
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Creates a stream and publishes it under `name`.
  core::Status Publish(const std::string& name);
  // Sends a picture, preceded on the first call by the sequence header made from `header`.
  core::Status AddFrame(const capturing::H264Header& header, const capturing::H264Picture& picture) override;
  core::Status SendHeader(const capturing::H264Header& header);
  core::Status Close() override;

  int64_t BytesSent() const override { return bytesSent_; }
  int64_t BytesAcked() const override { return acks_.Acked(); }
  int64_t AckWindow() const override { return ackSize_.load(); }
  int64_t BytesReceived() const { return bytesReceived_; }
  size_t FrameBufferSize() const { return buf_.size(); }

  // Lower layers, used by the above.
  core::Status Handshake();
  core::Status SetChunkSize(size_t size);
  core::Status Connect(const std::string& app);
  // Sends a command and returns its transaction id. With `wantReply` the reply's waiter is
  // registered before the command goes out, so RecvResponse cannot miss it.
  core::Result<uint32_t> SendRequest(uint32_t cs, const std::string& name, std::initializer_list<Value> args,
                                     bool wantReply = true);
  // The reply positioned after its name and transaction id; "Timeout" after Settings.Timeout.
  core::Result<AMF> RecvResponse(uint32_t id);
  core::Result<AMF> Request(uint32_t cs, const std::string& name, std::initializer_list<Value> args);
  // Chunks one message on chunk stream `cs` and writes it with one network write.
  core::Status Write(uint32_t cs, uint32_t ts, uint8_t type, std::span<const uint8_t> msg);
  uint32_t getTime();

 private:
  Conn(std::string link, std::unique_ptr<net::Stream> stream, const Settings& settings);

  // The reading task.
  void Loop();
  // Acts on one received message.
  core::Status Handle(ChunkStream& cs, std::span<const uint8_t> msg);
  // Chunks a message on the video chunk stream into `buf`; under writeMu_.
  core::Result<size_t> Pack(std::span<uint8_t> buf, uint32_t ts, uint8_t type, std::span<const uint8_t> msg);
  core::Status handleCommand(std::span<const uint8_t> msg);
  core::Status writeConn(std::span<const uint8_t> b);
  core::Result<size_t> readConn(std::span<uint8_t> b);
  core::Status readConnComplete(std::span<uint8_t> b);
  ChunkStream& outStream(uint32_t id);  // under writeMu_

  using Waiter = std::shared_ptr<core::Channel<AMF>>;

  const std::string link_;
  const Settings settings_;
  std::unique_ptr<net::Stream> stream_;

  std::mutex clockMu_;
  capturing::Timecode tc_;

  std::mutex writeMu_;  // guards out_, outsize_, buf_ and the network write
  std::map<uint32_t, ChunkStream> out_;
  size_t outsize_ = kDefaultChunkSize;
  std::vector<uint8_t> buf_;
  int64_t lastPicture_ = -1;  // the previous picture's timestamp; guarded by writeMu_

  ChunkReader reader_;  // the reading task's alone
  // The reading task's alone too: what it has logged once, so a peer cannot fill the log.
  uint32_t peerBandwidth_ = 0;
  std::set<uint8_t> loggedTypes_;
  std::set<std::string> loggedCommands_;

  std::atomic<uint32_t> req_{0};
  std::mutex reqsMu_;  // guards reqs_ and status_
  std::map<uint32_t, Waiter> reqs_;
  Waiter status_;

  std::atomic<uint32_t> ackSize_{0};
  std::atomic<int64_t> bytesSent_{0};
  std::atomic<int64_t> bytesReceived_{0};
  AckCounter acks_;

  std::atomic<bool> closed_{false};
  // Set before the reading task starts: from then on the connection's one deadline is moved
  // by the writes alone (under writeMu_).
  std::atomic<bool> reading_{false};
  std::jthread loopThread_;
};

}  // namespace rtmp
