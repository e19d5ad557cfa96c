#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtc/bitrate.h"
#include "rtclib/rtc/format.h"
#include "rtclib/rtp/bootstrap.h"
#include "rtclib/rtp/rtcp.h"
#include "rtclib/rtp/rtp.h"
#include "rtclib/rtp/session.h"
#include "rtclib/rtp/source.h"
#include "rtclib/rtp/sr.h"

// The media model: a Stream groups one Track per format; a Track owns the RTP source that
// names the media towards peers and fans packets out to its Senders; a Sender rewrites them
// for one peer. Locks are taken stream first, then track, then sender.
namespace rtclib::rtc {

// Names the producer of packets (a peer connection, or a stream forwarding to its alias);
// compared by identity only.
using Origin = const void*;

class Stream;
class Track;

// An external consumer of a track's packets (a recorder, say).
class Sink {
 public:
  virtual ~Sink() = default;
  // The source's packets start a new segment: what came before does not continue.
  virtual void Reset(uint32_t ssrc) = 0;
  virtual core::Status SendRTP(uint32_t ssrc, const rtp::RTP& p) = 0;
  virtual core::Status Sync(uint32_t ssrc, const rtp::SR& report) = 0;
};

// Sends one track to one peer: payload type, SSRC and a continuous timestamp of its own.
//
// SendRTP is called by the task that forwards for the origin (on the client, the publishing
// task), by Start when it replays the bootstrap buffer, and a stream reset sets Reset from yet
// another task, so the timestamp state and counters are kept under the sender's own lock
// (taken after the track's).
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // session (the peer's) must outlive the sender. owner names the peer the sender belongs to:
  // packets that the peer itself published are not sent back to it.
  Sender(rtp::Session& session, std::shared_ptr<rtp::Source> local, std::shared_ptr<rtc::Track> track,
         rtc::Format format, Origin owner = nullptr);

  rtp::Session* const Session;
  const std::shared_ptr<rtp::Source> Local;
  const std::shared_ptr<rtc::Track> Track;
  const rtc::Format Format;  // negotiated: its payload type and clock rate are used
  const Origin Owner;
  std::atomic<bool> Enabled{true};
  // When 1 only key packets pass.
  std::atomic<uint32_t> KeyframeOnly{0};

  // Registers with the track (which replays its last report and its bootstrap buffer at once)
  // and unregisters. The track does not keep a sender alive: one that its peer drops without
  // Stop is skipped from then on.
  void Start();
  void Stop();

  // Stamps and sends one packet through the session. Non-key packets are dropped (no error)
  // while KeyframeOnly is 1 or a reset waits for its key packet.
  core::Status SendRTP(const rtp::RTP& p);
  // A sender report for this sender's packets, with the compound packets behind it; none while
  // a reset waits for its key packet.
  std::optional<rtp::RTCP> SR(const rtp::SR& report, std::vector<rtp::RTCP> list = {});
  // The next key packet starts a new timestamp segment.
  void SetReset();

  struct State {
    uint32_t Packets = 0;
    uint32_t Octets = 0;
    bool Reset = false;
    rtp::Time Last = 0;    // last timestamp sent
    rtp::Time Offset = 0;  // added to incoming timestamps
  };
  State Snapshot() const;
  // For tests that start from a given timestamp state.
  void Restore(const State& s);

 private:
  mutable std::mutex mu_;
  uint32_t packets_ = 0;  // guarded by mu_
  uint32_t octets_ = 0;   // guarded by mu_
  bool reset_ = false;    // guarded by mu_
  rtp::Time last_ = 0;    // guarded by mu_
  rtp::Time offset_ = 0;  // guarded by mu_
  // A picture stamped at time 0 is under way: its further packets keep its timestamp.
  bool zeroPicture_ = false;  // guarded by mu_
};

// One format of a stream: the RTP source peers see, the senders and sinks it feeds, the last
// sender report from the origin and, for H264, the packets a new sender starts with.
class Track : public std::enable_shared_from_this<Track> {
 public:
  Track(const std::shared_ptr<rtc::Stream>& stream, rtc::Format format);

  // SSRC from NewSSRC, CName and MSID the stream name, Label 16 random characters.
  rtp::Source Source;
  const std::weak_ptr<rtc::Stream> Stream;
  const std::string StreamName;
  const rtc::Format Format;
  const TrackKind Kind;

  // Sorts the packet into the bootstrap buffer, which flags it keyframe and codec data by its
  // picture; without a buffer (audio) every packet counts as key.
  core::Status Append(rtp::RTP& p);
  // Appends and hands the packet to every sender but from's own and to every sink. A depacketising
  // error is logged and sending goes on; a failing sink is logged and dropped. No error.
  core::Status SendRTP(rtp::RTP& p, Origin from = nullptr);
  // Keeps the report and sends every sender's SR; sinks sync to it. No error.
  core::Status SendSR(const rtp::SR& report);

  void AddSink(std::shared_ptr<Sink> s);
  void RemoveSink(const std::shared_ptr<Sink>& s);

  std::shared_ptr<Track> Alias() const;
  std::optional<rtp::SR> LastSR() const;
  size_t SenderCount() const;
  // The bootstrap buffer's text ("3kc|1"); empty without one.
  std::string Bootstrap() const;
  // The source's text.
  std::string String() const;

 private:
  friend class Sender;
  friend class rtc::Stream;
  void toggleSender(const std::shared_ptr<Sender>& s, bool on);
  // The registered senders still alive; under mu_.
  std::vector<std::shared_ptr<Sender>> senders() const;
  // Forgets the last report, puts every sender into reset and resets the sinks.
  void reset();

  mutable std::shared_mutex mu_;
  std::map<const Sender*, std::weak_ptr<Sender>> senders_;  // guarded by mu_
  std::optional<rtp::SR> sr_;                               // guarded by mu_
  std::shared_ptr<Track> alias_;                            // guarded by mu_
  std::unique_ptr<rtp::VideoBootstrap> boot_;               // guarded by mu_ (exclusive)
  std::set<std::shared_ptr<Sink>> sinks_;                   // guarded by mu_
};

// A named stream: one track per format, the origin publishing into it, and optionally an alias
// stream that gets a copy of everything.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Use NewStream or NewStreamFormats; the tracks need the stream to be shared.
  explicit Stream(std::string name);

  const std::string ID;  // 16 random characters
  const std::string Name;
  std::string Room;  // the room's name when the stream belongs to one

  std::shared_ptr<rtc::Track> TrackByName(const std::string& format) const;
  std::vector<Format> Formats() const;
  std::vector<Format> Available() const;
  Origin CurrentOrigin() const;
  const BitrateCounter& Rate() const { return rate_; }

  // SelectFormat of formats against the stream's own formats.
  std::optional<Format> SelectFormat(std::span<const Format> formats) const;
  // A new origin and its formats; every sender waits for a key packet again.
  void SetAvailableFormats(Origin origin, std::vector<Format> formats);
  // Only when origin is the current one: no origin, and a reset.
  void RemoveOrigin(Origin origin);
  // Makes alias receive a copy of everything, with this stream as its origin (tracks are
  // matched by format name).
  void SetAlias(std::shared_ptr<Stream> alias);

  // Forwards one packet of the origin on track; "stale origin" from anyone else.
  core::Status SendRTP(Origin origin, rtc::Track& track, rtp::RTP& p);
  core::Status SendSR(Origin origin, rtc::Track& track, const rtp::SR& report);

 private:
  friend std::shared_ptr<Stream> NewStreamFormats(std::string name, std::span<const Format> formats);
  // Under the exclusive lock: the alias first, then every track.
  void reset();

  mutable std::shared_mutex mu_;
  std::vector<Format> formats_;                                // guarded by mu_
  std::vector<Format> available_;                              // guarded by mu_
  std::shared_ptr<Stream> alias_;                              // guarded by mu_
  std::map<std::string, std::shared_ptr<rtc::Track>> tracks_;  // guarded by mu_
  Origin origin_ = nullptr;                                    // guarded by mu_
  BitrateCounter rate_;
};

extern const core::Error ErrStaleOrigin;  // "stale origin"

// A stream with the built-in formats (H264, opus).
std::shared_ptr<Stream> NewStream(std::string name);
// One track per format, under its name; a later format of the same name replaces the track.
std::shared_ptr<Stream> NewStreamFormats(std::string name, std::span<const Format> formats);
std::shared_ptr<Track> NewTrack(const std::shared_ptr<Stream>& stream, const Format& format);

// Bytes a packet occupies on the wire before protection: its header and payload.
size_t PacketBytes(const rtp::RTP& p);

}  // namespace rtclib::rtc
