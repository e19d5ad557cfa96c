#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtp/rtp.h"

namespace rtclib::rtp {

extern const core::Error ErrBootstrapOverflow;  // "bootstrap overflow"

// One picture's packets. Each packet owns a copy of its bytes: the datagrams they came from
// are reused long before the picture leaves the buffer.
class VideoSample {
 public:
  bool KeyFrame = false;
  bool CodecData = false;

  size_t Size() const { return frames_.size(); }

 private:
  friend class VideoBootstrap;
  struct Held {
    std::vector<uint8_t> bytes;  // extension, then payload
    RTP packet;                  // Ext and Payload refer into bytes
  };
  std::vector<Held> frames_;
};

// The video packets from the last key picture on (with up to two earlier parameter-set
// pictures), so that a receiver added later starts with a decodable picture. Not locked: its
// owner serialises access.
class VideoBootstrap {
 public:
  static constexpr size_t kMaxPackets = 1000;

  // Keeps a copy of p and sets p's Keyframe and CodecData from its picture so far.
  core::Status Add(RTP& p);
  // The held packets, oldest first; valid until the next Add, Truncate or Reset.
  std::span<const RTP> Frames();
  // Drops everything older than the newest key picture and its parameter sets.
  void Truncate();
  void Reset();
  size_t Size() const { return size_; }
  // One item per picture, joined with "|": its packet count, "k" for a key picture and "c"
  // for parameter sets.
  std::string String() const;

 private:
  std::vector<RTP> buf_;
  std::vector<VideoSample> samples_;  // oldest first
  bool filling_ = false;              // the newest sample is still open
  size_t size_ = 0;
};

}  // namespace rtclib::rtp
