#pragma once

#include <cstdint>
#include <memory>

#include "capturing/changes.h"
#include "capturing/h264.h"
#include "core/error.h"
#include "core/image.h"

// H.264 for both publishers: x264 tuned for screen content at low latency, fed through
// libyuv's colour conversion.
namespace encoder {

// What the encoder reads from an order's settings record.
struct Settings {
  int Width = 0;
  int Height = 0;
  int FrameRate = 0;         // pictures per second
  int KeyframeInterval = 0;  // seconds between keyframes forced by time
  int MaxBitrate = 0;        // kbit/s, the starting bitrate
};

// One encoder per stream, used by the stream's task only. Closes x264 when it goes.
class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // SPS, PPS and SEI as made when the encoder was opened; valid for the encoder's life.
  const capturing::H264Header& Header() const;

  // Converts and encodes one picture. `frame` is RGBA or BGRA and at least the configured
  // size (only its top-left width x height pixels are read); `pts` is the picture's time in
  // milliseconds; `mbr` the current bitrate limit in kbit/s, whose every change forces a
  // keyframe. x264 may hold pictures back: such a call gives an empty picture, and a later one
  // gives the held picture with its own time.
  core::Result<capturing::H264Picture> Encode(const core::Image& frame, int64_t pts, int mbr);
  // The same for a frame of which only `changed` differs from the previous one: only that is
  // converted again, and x264 codes the rest as unchanged. The first frame is converted whole.
  core::Result<capturing::H264Picture> Encode(const core::Image& frame, int64_t pts, int mbr,
                                              const capturing::Changes& changed);

  // A new publishing session with a clock of its own begins: its first picture is a keyframe
  // whatever its time, and keyframes by time count from the new clock. A picture time that goes
  // back is taken as such a start too. Pictures still held from the previous session are dropped.
  void StartSession();
  // The next picture is a keyframe, on the same clock (the receiving side lost pictures).
  void RequestKeyframe();
  // Follows a rate control from now on: x264 aims at `kbps` with a buffer of a quarter second, in
  // place and without a keyframe; the limit Encode is given no longer applies.
  void FollowRate(int kbps);

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> s);
  friend core::Result<std::unique_ptr<Encoder>> NewEncoder(const Settings& settings, bool fragment);

  std::unique_ptr<State> s_;
};

// Opens x264 with the stream's parameters. `fragment` asks for slices of about one network
// packet (WebRTC).
core::Result<std::unique_ptr<Encoder>> NewEncoder(const Settings& settings, bool fragment);

}  // namespace encoder
