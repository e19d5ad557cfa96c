#pragma once

#include <stdint.h>  // before x264.h, which needs the fixed-width types

#include <x264.h>

#include "encoder/encoder.h"

// The x264 parameters of the stream encoder, for the encoder itself and for the benchmarks that
// compare it with bare x264: both must encode with exactly the same settings.
namespace encoder {

// How x264 spreads a picture over threads.
enum class Threading {
  // Whole pictures in parallel: the most throughput, but x264 holds about one picture per
  // thread back, each a frame time of latency.
  Frame,
  // One picture cut into slices coded in parallel: nothing held back.
  Sliced,
  // One thread.
  Single,
};

// What the stream encoder uses. The pipeline benchmark compares the three on a 2-core machine:
// frame threads hold four pictures back (about 165 ms from grab to wire); sliced threads and one
// thread hold none (since rate control counts pictures at the configured rate; timing variable-rate
// input held one, about 50 ms), and one thread costs 1 to 1.7 ms less CPU per picture than sliced
// threads, which gain only about 3 ms.
inline constexpr Threading kThreading = Threading::Single;

// Fills `p` from scratch: the preset, the stream's settings, rate control for `mbr`, the profile.
// `fragment` asks for slices of about one network packet (WebRTC).
void ApplyParams(x264_param_t& p, const Settings& settings, bool fragment, Threading threading = kThreading);

// Rate control for a bitrate setting in kbit/s: the target is twice the setting; the VBV caps
// the peaks at four times.
void SetBitrate(x264_param_t& p, int mbr);

}  // namespace encoder
