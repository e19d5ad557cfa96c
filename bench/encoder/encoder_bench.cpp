// CPU cost of one 1280x720 picture of screen-like content through the encoder, beside
//  - the floor: libyuv and libx264 called directly with the same parameters, no records;
//  - ffmpeg's libx264 with matching options on a raw file of the same pictures (child CPU time).
// Every figure is process CPU time, x264's worker threads included, as "cpu_ms_per_picture".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdint.h>  // before x264.h
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <x264.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace {

// kKeyframeInterval is multiplied by kFrameRate where x264 gets it directly, giving keyint 250
// pictures. The x264 bitrate target and VBV cap are 2x and 4x kMaxBitrate: 3000 and 6000.
constexpr int kWidth = 1280, kHeight = 720, kFrameRate = 25, kKeyframeInterval = 10, kMaxBitrate = 1500;
// Every benchmark picks its picture as i % kFrames, so picture 50 is picture 0 again.
constexpr int kFrames = 50;  // distinct pictures, replayed in a ring

using core::Color;
using core::Rect;

// A desktop with a text window whose lines scroll now and then, a blinking caret, and a
// video-like region that moves every picture.
core::Image screenPicture(int t) {
  core::Image img(core::PixelFormat::BGRA, Rect::Sized(0, 0, kWidth, kHeight));
  core::Fill(img, img.Bounds(), Color{36, 80, 140, 255}, core::DrawOp::Src);
  Rect window = Rect::Sized(60, 40, 900, 640);
  core::Fill(img, window, Color{252, 252, 252, 255}, core::DrawOp::Src);
  core::Fill(img, Rect::Sized(60, 40, 900, 28), Color{220, 222, 226, 255}, core::DrawOp::Src);
  // The text moves by one 16-pixel line every 10 pictures: t = 0..9 gives scroll 0 and t = 10..19
  // gives 16. Nine pictures in ten repeat the text of the one before.
  int scroll = (t / 10) * 16;
  for (int y = window.Min.Y + 36; y + 12 < window.Max.Y; y += 16) {
    // Adding scroll to y makes row y at t = 10 show the line that row y + 16 showed at t = 0, so
    // the text shifts up.
    int line = (y + scroll) / 16;
    for (int x = window.Min.X + 10; x + 7 < window.Max.X - 10; x += 7) {
      // g comes from x and the line and picks each glyph's shape. With g = 5, the stem starts 2
      // pixels down and is 8 tall, so every stem ends at y + 10.
      unsigned g = unsigned(x * 31 + line * 977) % 13;
      if (g < 2 || (unsigned(line) * 7 + unsigned(x) / 300) % 9 == 0) continue;  // spaces, short lines
      // A glyph is a stem, a 3-pixel bar at y + 4 and, when g % 4 == 0, a second stem at x + 4.
      core::Fill(img, Rect::Sized(x, y + int(g % 3), 1, 10 - int(g % 3)), Color{25, 25, 25, 255},
                 core::DrawOp::Src);
      core::Fill(img, Rect::Sized(x + 1, y + 4, 3, 1), Color{25, 25, 25, 255}, core::DrawOp::Src);
      if (g % 4 == 0)
        core::Fill(img, Rect::Sized(x + 4, y + 3, 1, 7), Color{25, 25, 25, 255}, core::DrawOp::Src);
    }
  }
  // The caret shows for t % 12 in 0..5, so it is drawn in 6 pictures of every 12.
  if (t % 12 < 6) core::Fill(img, Rect::Sized(400, 300, 2, 14), Color{0, 0, 0, 255}, core::DrawOp::Src);
  // x runs from 980 down to 686 and y from 120 to 316. Even at the far ends, the 280x180 region
  // stays inside 1280x720.
  Rect video = Rect::Sized(980 - (t * 6) % 300, 120 + (t * 4) % 200, 280, 180);
  // The colours depend on t, so this region differs in every picture.
  for (int y = video.Min.Y; y < video.Max.Y; y++)
    for (int x = video.Min.X; x < video.Max.X; x++)
      img.Set(x, y, Color{uint8_t(x + t * 3), uint8_t(y * 2 - t), uint8_t((x * y) >> 6), 255});
  return img;
}

const std::vector<core::Image>& frames() {
  // The static is built on the first call. Each benchmark calls frames() before it reads its
  // starting CPU time, so drawing the 50 pictures is never measured.
  static const std::vector<core::Image> all = [] {
    std::vector<core::Image> v;
    for (int t = 0; t < kFrames; t++) v.push_back(screenPicture(t));
    return v;
  }();
  return all;
}

// RUSAGE_SELF counts every thread of the process, x264's workers included. RUSAGE_CHILDREN is not
// used here.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void reportCpu(benchmark::State& state, double cpu, int64_t pictures) {
  // With no pictures the counter is 0, not a division by zero.
  state.counters["cpu_ms_per_picture"] = pictures ? cpu * 1000 / double(pictures) : 0;
}

void BM_Encoder(benchmark::State& state) {
  // The benchmark's argument, 0 or 1 from ->Arg, goes to NewEncoder as a bool.
  auto enc =
      encoder::NewEncoder({kWidth, kHeight, kFrameRate, kKeyframeInterval, kMaxBitrate}, state.range(0) != 0);
  if (!enc) {
    state.SkipWithError(enc.error().Text().c_str());
    return;
  }
  const auto& all = frames();
  int64_t i = 0, bytes = 0;
  // The warm-up pictures use pts i * 40, which is 40 ms per picture at 25 per second. The timed
  // loop goes on from i = kFrames, so its time stamps keep rising.
  for (; i < kFrames; i++) (void)(*enc)->Encode(all[size_t(i)], i * 40, kMaxBitrate);  // fill x264's pipeline
  // The starting CPU time is taken after the warm-up, so filling the pipeline is not counted.
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  int64_t done = 0;
  for (auto _ : state) {
    auto pic = (*enc)->Encode(all[size_t(i % kFrames)], i * 40, kMaxBitrate);
    bytes += pic->Size;
    benchmark::DoNotOptimize(pic);
    i++, done++;
  }
  reportCpu(state, cpuSeconds(RUSAGE_SELF) - cpu0, done);
  // For example, 7500 bytes per picture gives 7500 * 8 * 25 / 1000 = 1500 kbit/s.
  state.counters["kbit_per_s"] = done ? double(bytes) * 8 * kFrameRate / double(done) / 1000 : 0;
}
// MeasureProcessCPUTime makes the library's CPU time include all threads. UseRealTime makes wall
// time decide the number of iterations.
BENCHMARK(BM_Encoder)->ArgName("fragment")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// The floor: the same parameters, straight calls, nothing copied out.
void BM_PlainLibx264(benchmark::State& state) {
  x264_param_t p;
  x264_param_default(&p);
  // The preset and tune are applied over the defaults; the fields below then override them.
  x264_param_default_preset(&p, "ultrafast", "stillimage");
  p.i_threads = X264_THREADS_AUTO;
  p.i_width = kWidth;
  p.i_height = kHeight;
  p.i_bframe = 0;
  p.i_keyint_max = kFrameRate * kKeyframeInterval;
  p.i_fps_num = kFrameRate;
  p.i_fps_den = 1;
  // An x264 level_idc of 31 means level 3.1, matching level=3.1 in the ffmpeg options.
  p.i_level_idc = 31;
  // With fragment set, slices are capped at 1200 bytes and their number is 16.
  if (state.range(0) != 0) {
    p.i_slice_max_size = 1200;
    p.i_slice_count = 16;
    p.i_slice_count_max = 16;
  }
  // A 1/1000 time base makes the i * 40 time stamps milliseconds.
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.f_rate_tolerance = 0.1f;
  p.rc.i_bitrate = 2 * kMaxBitrate;
  p.rc.i_vbv_max_bitrate = 4 * kMaxBitrate;
  p.rc.i_vbv_buffer_size = 4 * kMaxBitrate;
  p.b_repeat_headers = 1;
  p.b_intra_refresh = 1;
  // With b_annexb = 0, units are length-prefixed rather than separated by start codes.
  p.b_annexb = 0;
  p.b_cabac = 1;
  p.i_log_level = X264_LOG_ERROR;
  // The profile is applied last so that baseline's limits act on every field set above.
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  x264_picture_t in, out;
  if (enc == nullptr || x264_picture_alloc(&in, X264_CSP_I420, kWidth, kHeight) != 0) {
    state.SkipWithError("x264 open failed");
    return;
  }
  const auto& all = frames();
  auto encodeOne = [&](int64_t i) {
    const core::Image& f = all[size_t(i % kFrames)];
    // libyuv's ARGB is B, G, R, A in memory, the byte order of the BGRA picture.
    libyuv::ARGBToI420(f.Pixels(), f.Stride(), in.img.plane[0], in.img.i_stride[0], in.img.plane[1],
                       in.img.i_stride[1], in.img.plane[2], in.img.i_stride[2], kWidth, kHeight);
    // Only the first picture is forced to be a key picture; after that, x264 decides.
    in.i_type = i == 0 ? X264_TYPE_KEYFRAME : X264_TYPE_AUTO;
    in.i_pts = in.i_dts = i * 40;
    x264_nal_t* nals = nullptr;
    int n = 0;
    // The return value is the byte size of the units put out, 0 while x264 still holds the
    // picture. It is summed as the bitrate's bytes.
    return x264_encoder_encode(enc, &nals, &n, &in, &out);
  };
  int64_t i = 0, bytes = 0;
  for (; i < kFrames; i++) encodeOne(i);
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  int64_t done = 0;
  for (auto _ : state) {
    bytes += encodeOne(i);
    i++, done++;
  }
  reportCpu(state, cpuSeconds(RUSAGE_SELF) - cpu0, done);
  state.counters["kbit_per_s"] = done ? double(bytes) * 8 * kFrameRate / double(done) / 1000 : 0;
  x264_picture_clean(&in);
  x264_encoder_close(enc);
}
BENCHMARK(BM_PlainLibx264)->ArgName("fragment")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// Runs a program to its end; its CPU seconds, or a negative value when it failed.
double childCpu(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes char* const*, and argv's strings live through the call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up on PATH and inherits this process's environment.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage ru{};
  // wait4 reaps the child and fills in that child's own rusage. A signal or a non-zero exit gives
  // -1.
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ffmpeg reads the same pictures as raw BGRA (its own colour conversion, swscale) and encodes
// them with libx264 under the options above. One iteration is one whole ffmpeg run.
void BM_FfmpegLibx264(benchmark::State& state) {
  constexpr int kLoops = 4;  // the file is replayed so start-up weighs little
  const bool fragment = state.range(0) != 0;
  // The process id in the directory's name keeps concurrent runs from sharing one file.
  auto dir = std::filesystem::temp_directory_path() / ("encoder-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string raw = (dir / "frames.bgra").string();
  {
    // The scope closes the stream, so the file is complete before ffmpeg reads it.
    std::ofstream f(raw, std::ios::binary);
    for (auto& img : frames())
      for (int y = 0; y < kHeight; y++)
        f.write(reinterpret_cast<const char*>(img.Pixels() + size_t(y) * size_t(img.Stride())), kWidth * 4);
  }
  // These mirror BM_PlainLibx264's fields: keyint 250, bitrate 3000, VBV 6000.
  std::string x264opts =
      "ratetol=0.1:intra-refresh=1:bframes=0:threads=0:level=3.1:keyint=" +
      std::to_string(kFrameRate * kKeyframeInterval) + ":bitrate=" + std::to_string(2 * kMaxBitrate) +
      ":vbv-maxrate=" + std::to_string(4 * kMaxBitrate) + ":vbv-bufsize=" + std::to_string(4 * kMaxBitrate);
  if (fragment) x264opts += ":slice-max-size=1200:slices=16:slices-max=16";
  // -stream_loop 3 reads the file four times, 200 pictures per run. The output is raw H.264 to
  // /dev/null.
  std::vector<std::string> argv = {"ffmpeg",       "-nostdin",
                                   "-v",           "error",
                                   "-f",           "rawvideo",
                                   "-pix_fmt",     "bgra",
                                   "-s",           std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                   "-r",           std::to_string(kFrameRate),
                                   "-stream_loop", std::to_string(kLoops - 1),
                                   "-i",           raw,
                                   "-c:v",         "libx264",
                                   "-pix_fmt",     "yuv420p",
                                   "-preset",      "ultrafast",
                                   "-tune",        "stillimage",
                                   "-profile:v",   "baseline",
                                   "-x264-params", x264opts,
                                   "-f",           "h264",
                                   "-y",           "/dev/null"};
  double cpu = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    double c = childCpu(argv);
    if (c < 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    cpu += c;
    // Each run adds 50 * 4 = 200 pictures.
    pictures += int64_t(kFrames) * kLoops;
  }
  std::filesystem::remove_all(dir);
  reportCpu(state, cpu, pictures);
}
// Process CPU time is not measured here because the work is in the child. The counter holds it,
// over a fixed 3 runs.
BENCHMARK(BM_FfmpegLibx264)->ArgName("fragment")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
