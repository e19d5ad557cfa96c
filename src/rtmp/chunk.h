#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

// The RTMP chunk layer. Every outgoing message starts with a type 0 header carrying its
// absolute timestamp and continues in type 3 chunks; incoming chunks of every type are
// reassembled per chunk stream.
namespace rtmp {

inline constexpr size_t kDefaultChunkSize = 128;
// The timestamp value that announces an extended timestamp field.
inline constexpr uint32_t kMaxTime = 0xFFFFFF;
// Incoming messages longer than this are logged but still received.
inline constexpr size_t kMaxMessage = 0x100000;
inline constexpr size_t kReceiveBufferSize = 0x100000;
// What a peer may hold open on the incoming side: chunk streams, and bytes of messages not yet
// complete summed over them. A server talks on a handful of streams with small messages.
inline constexpr size_t kMaxChunkStreams = 64;
inline constexpr size_t kMaxPartialBytes = 8 << 20;
// The largest incoming chunk size: the top bit of the field is reserved.
inline constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

// Chunk stream ids used for sending.
inline constexpr uint32_t kControlStream = 2;
inline constexpr uint32_t kCommandStream = 3;
inline constexpr uint32_t kVideoStream = 10;

// Message types.
inline constexpr uint8_t kSetChunkSize = 1;
inline constexpr uint8_t kAcknowledgement = 3;
inline constexpr uint8_t kUserControl = 4;
inline constexpr uint8_t kWindowAckSize = 5;
inline constexpr uint8_t kSetPeerBandwidth = 6;
inline constexpr uint8_t kVideo = 9;
inline constexpr uint8_t kCommand = 20;

struct ChunkStream {
  uint32_t id = 0;
  uint32_t ts = 0;           // timestamp of the current message
  uint32_t dt = 0;           // last delta received
  uint32_t str = 0;          // message stream id
  uint8_t mt = 0;            // message type
  size_t len = 0;            // length of the current message
  size_t pos = 0;            // bytes of it received so far
  bool ext = false;          // the last header had an extended timestamp: type 3 chunks repeat it
  bool warned = false;       // an over-long message was logged
  std::vector<uint8_t> buf;  // the incoming message being reassembled

  // Chunks `msg` into `out` from its start and returns the bytes written. A timestamp of
  // kMaxTime or more goes into the extended field, after the type 0 header and after every
  // type 3 header of the message. `msg` may lie
  // inside `out` further in, provided there is room for the chunk headers in front of it
  // (HeaderBytes); each payload is moved down just after its header.
  core::Result<size_t> Write(std::span<uint8_t> out, uint32_t ts, uint8_t mt, std::span<const uint8_t> msg,
                             size_t chunkSize);

  // Parses one chunk whose basic header has been taken off; `b` starts at the message
  // header. Returns the chunk's size from there, or 0 while `b` does not hold all of it. A
  // chunk that completes a message moves the message into `*message`.
  size_t Read(std::span<const uint8_t> b, int fmt, size_t chunkSize, std::vector<uint8_t>* message,
              bool* complete);
};

// Size of the basic header for a chunk stream id.
size_t BasicHeaderSize(uint32_t id);
// Bytes taken by the chunk headers of a message of `len` bytes sent at `ts`.
size_t HeaderBytes(uint32_t id, size_t len, size_t chunkSize, uint32_t ts = 0);

// The incoming side: chunk streams by id and the incoming chunk size.
class ChunkReader {
 public:
  using Handler = std::function<void(ChunkStream& cs, std::span<const uint8_t> message)>;

  // Parses one chunk from the start of `b` (basic header included); a completed message goes
  // to `handle`. Returns the bytes consumed, or 0 while `b` does not hold a whole chunk or once
  // the peer has broken the protocol (Err then says how; nothing more is read).
  size_t Read(std::span<const uint8_t> b, const Handler& handle);

  // The peer's Set Chunk Size: 0 and values with the reserved bit are protocol errors.
  core::Status SetChunkSize(uint32_t size);
  // Ends reading with a protocol error; the first one stays.
  void Fail(core::Error e);
  const std::optional<core::Error>& Err() const { return err_; }

  size_t insize = kDefaultChunkSize;

 private:
  std::map<uint32_t, ChunkStream> in_;
  size_t partial_ = 0;  // bytes held in the streams' unfinished messages
  std::optional<core::Error> err_;
};

// The receive buffer of the reading task: bytes are read into Space(), Commit parses every
// whole chunk and keeps the rest for the next read.
class Receiver {
 public:
  explicit Receiver(size_t capacity = kReceiveBufferSize) : buf_(capacity) {}

  std::span<uint8_t> Space() { return std::span(buf_).subspan(n_); }
  // An error when the buffer is full and still holds no whole chunk: such a chunk can never
  // be received.
  core::Status Commit(size_t n, ChunkReader& reader, const ChunkReader::Handler& handle);

 private:
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
};

}  // namespace rtmp
