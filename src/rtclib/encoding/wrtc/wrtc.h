#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/rtp.h"
#include "rtclib/rtp/text.h"

// The packet recording format: a peer connection's two session descriptions and its clear RTP
// and RTCP packets, each stamped with its arrival time, as a stream of small tagged blocks.
//
// Every block is an 8-byte head and a body (numbers big-endian):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |   value: "WRTC", 0, or microseconds since the start (low 32)  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |     type      |   reserved    |          body length          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                          body ...                             |
//
// A recording is the info block, the remote and the local description, then packet blocks.
namespace rtclib::encoding::wrtc {

inline constexpr size_t BlockHeadLen = 8;
inline constexpr size_t MaxBodyLen = 65535;  // the length field's reach
inline constexpr size_t InfoBodyLen = 12;
inline constexpr uint32_t Magic = 0x57525443;  // "WRTC"
inline constexpr int CurrentVersion = 1;

inline constexpr uint8_t TypeInfo = 0;
inline constexpr uint8_t TypeLocalDescription = 16;
inline constexpr uint8_t TypeRemoteDescription = 17;
inline constexpr uint8_t TypeLocalPacket = 32;
inline constexpr uint8_t TypeRemotePacket = 33;

extern const core::Error ErrNoPacket;       // "wrtc: no RTP or RTCP is defined"
extern const core::Error ErrBodyTooLong;    // "wrtc: block body longer than 65535 bytes"
extern const core::Error ErrSizeLimit;      // "wrtc: recording size limit reached"
extern const core::Error ErrTruncated;      // "wrtc: truncated block"
extern const core::Error ErrNotRecording;   // "wrtc: not a recording"
extern const core::Error ErrBadInfo;        // "wrtc: bad info block"
extern const core::Error ErrBadVersion;     // "wrtc: unsupported version"
extern const core::Error ErrNoDescription;  // "wrtc: missing session description"
extern const core::Error ErrShortWrite;     // "wrtc: short write"

struct Header {
  int Version = CurrentVersion;
  rtp::WallTime LocalTime{};  // when the recording started
  std::string Local;          // SDP
  std::string Remote;         // SDP
};

// One recorded packet. Read packets refer into the recording's bytes.
struct Packet {
  bool Remote = false;  // came from the peer
  rtp::WallTime LocalTime{};
  std::optional<rtp::RTP> RTP;
  std::optional<rtp::RTCP> RTCP;

  // "Packet [Remote=true LocalTime=2024-01-02 03:04:05.000006 +0000 UTC]", in local time.
  std::string String() const;
};

// Where a writer's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes b, or some prefix of it and an error; n tells how much was taken either way.
  virtual core::Status Write(std::span<const uint8_t> b, size_t& n) = 0;
};

// A sink that is closed once, by its last user.
class WriteCloser : public Sink {
 public:
  virtual core::Status Close() = 0;
};

// Makes (or truncates) the file at path, written without stdio buffering.
core::Result<std::unique_ptr<WriteCloser>> CreateFile(const std::string& path);

// Appends one block whose body `body` appends, then fills in the length. A body longer than the
// length field can hold is taken back out of buf and refused with ErrBodyTooLong.
core::Status packBlock(std::vector<uint8_t>& buf, uint32_t value, uint8_t type,
                       const std::function<void(std::vector<uint8_t>&)>& body);

struct WriterSettings {
  size_t BufferCapacity = 16384;
  // Blocks are written out once less than this much room would be left in the buffer.
  size_t FlushRoom = 1200;
  // Size bound of the whole recording in bytes (0: none). A block that would cross it is
  // refused with ErrSizeLimit, so the recording still ends on a whole block.
  uint64_t MaxBytes = 0;
};

// Writes one recording to a sink. Used by one task at a time.
class Writer {
 public:
  explicit Writer(Sink& dst, WriterSettings settings = {});

  // Keeps the header, appends the info block and the two description blocks, and flushes.
  core::Status WriteHeader(const Header& h);
  // Appends one packet block: the RTP packet when present, else the RTCP packet (with its
  // compound). Written out when the buffer runs short of room.
  core::Status WritePacket(const Packet& p);
  // Appends a packet block from an already packed body (RTP or RTCP).
  core::Status WritePacketBody(bool remote, rtp::WallTime localTime, std::span<const uint8_t> body);
  // Writes pending bytes; what the sink did not take stays at the front of the buffer.
  core::Status Flush();

  const Header& WrittenHeader() const { return h_; }
  // Bytes taken by the sink plus pending ones.
  uint64_t Size() const { return written_ + buf_.size(); }

 private:
  core::Status appendBlock(uint32_t value, uint8_t type,
                           const std::function<void(std::vector<uint8_t>&)>& body);
  core::Status afterPacket();
  uint32_t timeValue(rtp::WallTime t) const;

  Sink& dst_;
  const WriterSettings settings_;
  Header h_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

// One block; Body refers into the recording.
struct Block {
  uint32_t Value = 0;
  uint8_t Type = 0;
  std::span<const uint8_t> Body;
  size_t Offset = 0;  // of the block head in the recording
};

// The block at the start of b: ErrTruncated when b ends inside it.
core::Result<Block> ParseBlock(std::span<const uint8_t> b);

// Reads a recording held in memory. Everything it gives refers into those bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // The next block; nothing at the end of the data. A block cut off by the end of the data
  // gives ErrTruncated, and so does every later call.
  core::Result<std::optional<Block>> NextBlock();

  // The info block and the two description blocks.
  core::Result<Header> ReadHeader();
  // The next packet block (other block types are skipped); nothing at the end. The packet's
  // time is the header's plus the block's microseconds, counting wraps of the 32-bit value.
  // A body that is neither RTP nor whole RTCP gives its parse error; the next call goes on
  // with the block behind it.
  core::Result<std::optional<Packet>> ReadPacket();

  size_t Offset() const { return off_; }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
  bool truncated_ = false;
  Header h_;
  bool haveHeader_ = false;
  uint64_t wraps_ = 0;
  uint32_t lastValue_ = 0;
};

// A packet from a packet block's body: RTCP when its second byte says so, RTP otherwise.
core::Result<Packet> ParsePacketBody(const Block& b, rtp::WallTime start);

// NAL units of one H.264 RTP stream, reassembled from single unit, STAP-A and FU-A payloads and
// written as an Annex B byte stream (start codes). Packets of one picture (one RTP time) may
// arrive in any order until the next picture begins; later ones are left out, and so is a
// unit with a lost fragment.
class H264Depacketizer {
 public:
  void Push(const rtp::RTP& p);
  // Emits the picture still being gathered.
  void Finish();

  const std::vector<uint8_t>& AnnexB() const { return out_; }
  int Pictures() const { return pictures_; }        // pictures that gave at least one unit
  int LostUnits() const { return lostUnits_; }      // units left out for missing fragments
  int LatePackets() const { return latePackets_; }  // packets of a picture already written

 private:
  struct Piece {
    uint16_t Seq;
    std::vector<uint8_t> Payload;
  };
  void emitPicture();
  void emitUnit(std::span<const uint8_t> nal);

  std::vector<Piece> pieces_;
  bool havePicture_ = false;
  uint32_t time_ = 0;
  bool emitted_ = false;
  uint32_t lastEmitted_ = 0;
  std::vector<uint8_t> out_;
  int pictures_ = 0;
  int lostUnits_ = 0;
  int latePackets_ = 0;
};

}  // namespace rtclib::encoding::wrtc
