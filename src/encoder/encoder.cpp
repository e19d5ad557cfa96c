#include "encoder/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "encoder/convert.h"
#include "encoder/slices.h"
#include "encoder/x264_params.h"

namespace encoder {

namespace {

constexpr int kLevel31 = 31;
// Slices of one network packet each for WebRTC.
constexpr int kSliceMaxSize = 1200;
constexpr int kSliceCount = 16;
// The finest quantiser rate control may pick. Screen content that hardly changes leaves average
// bitrate unspent, and rate control would spend it on ever finer keyframes and typed characters
// (a still screen at about 1 Mbit/s); text is sharp well before this.
constexpr int kMinQP = 16;

int64_t keyframeIntervalMs(const Settings& s) {
  return int64_t(s.KeyframeInterval) * 1000;
}

capturing::NalUnit copyNal(const x264_nal_t& nal) {
  if (nal.i_payload <= 0) return {};
  return capturing::NalUnit(nal.p_payload, nal.p_payload + nal.i_payload);
}

// The macroblocks that no part of `changed` touches, flagged constant so that x264 codes them as
// skips without analysing them; null when everything changed. x264 frees it when done with it.
uint8_t* constantMacroblocks(const core::Image& frame, const capturing::Changes& changed,
                             const x264_param_t& p) {
  if (changed.All) return nullptr;
  const int mbw = (p.i_width + 15) / 16, mbh = (p.i_height + 15) / 16;
  auto* info = static_cast<uint8_t*>(std::malloc(size_t(mbw) * size_t(mbh)));
  if (info == nullptr) return nullptr;
  std::memset(info, X264_MBINFO_CONSTANT, size_t(mbw) * size_t(mbh));
  for (const auto& r : changed.Rects) {
    // Widened as the conversion widens it.
    core::Rect c = r.Sub(frame.Bounds().Min);
    int x0 = std::max(c.Min.X & ~1, 0) / 16, y0 = std::max(c.Min.Y & ~1, 0) / 16;
    int x1 = std::min((c.Max.X + 1 + 15) / 16, mbw), y1 = std::min((c.Max.Y + 1 + 15) / 16, mbh);
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) info[size_t(y) * size_t(mbw) + size_t(x)] = 0;
  }
  return info;
}

}  // namespace

void SetBitrate(x264_param_t& p, int mbr) {
  p.rc.i_bitrate = 2 * mbr;
  p.rc.i_vbv_max_bitrate = 4 * mbr;
  p.rc.i_vbv_buffer_size = 4 * mbr;
}

void ApplyParams(x264_param_t& p, const Settings& settings, bool fragment, Threading threading) {
  // x264 does not keep slices within the packet size across sliced threads (a key picture came
  // out with a slice of 64 KiB): packet-sized slices are cut by one thread.
  if (fragment && threading == Threading::Sliced) threading = Threading::Single;
  x264_param_default(&p);
  x264_param_default_preset(&p, "ultrafast", "stillimage");
  switch (threading) {
    case Threading::Frame:
      p.i_threads = X264_THREADS_AUTO;
      break;
    case Threading::Sliced:
      p.i_threads = X264_THREADS_AUTO;
      p.b_sliced_threads = 1;
      p.i_sync_lookahead = 0;  // a lookahead thread would hold pictures back again
      break;
    case Threading::Single:
      p.i_threads = 1;
      p.i_sync_lookahead = 0;
      break;
  }
  p.i_width = settings.Width;
  p.i_height = settings.Height;
  p.i_bframe = 0;
  p.i_keyint_max = settings.FrameRate * settings.KeyframeInterval;
  p.i_fps_num = uint32_t(settings.FrameRate);
  p.i_fps_den = 1;
  p.i_level_idc = kLevel31;
  if (fragment) {
    p.i_slice_max_size = kSliceMaxSize;
    p.i_slice_count = kSliceCount;
    p.i_slice_count_max = kSliceCount;
  }
  // Time stamps are the stream clock's milliseconds.
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  // Rate control counts pictures at the configured rate rather than timing each by the next one:
  // x264 then holds no picture back, so a picture the encoder makes itself (nothing changed) can
  // follow x264's latest at once, and every picture leaves a frame time sooner.
  p.b_vfr_input = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.f_rate_tolerance = 0.1f;
  p.rc.i_qp_min = kMinQP;
  SetBitrate(p, settings.MaxBitrate);
  p.b_repeat_headers = 1;
  p.b_intra_refresh = 1;
  p.b_interlaced = 0;
  p.b_annexb = 0;
  p.b_cabac = 1;
  p.i_log_level = X264_LOG_ERROR;
  // Pictures may say which macroblocks did not change (a still screen).
  p.analyse.b_mb_info = 1;
  // There is never a second pass; x264 leaks its copies of these names when opening fails.
  p.rc.psz_stat_in = nullptr;
  p.rc.psz_stat_out = nullptr;
  // The profile's restrictions win over the table above (CABAC ends up off).
  x264_param_apply_profile(&p, "baseline");
}

struct Encoder::State {
  x264_param_t param{};
  x264_t* enc = nullptr;
  x264_picture_t in{};
  bool inAllocated = false;
  bool converted = false;  // `in` holds a whole converted frame
  x264_picture_t out{};
  capturing::H264Header hdr;
  int64_t nextKeyframe = 0;
  int64_t lastPts = -1;       // the time of the latest picture; -1 before the first
  bool forceKeyframe = true;  // the next picture opens a session
  bool forceIDR = false;      // the receiving side asked for a picture it can decode alone
  int stale = 0;              // pictures x264 still holds from the previous session, to drop
  bool following = false;     // a rate control sets the rate (FollowRate), not Encode's limit
  Settings settings;
  // Pictures where nothing changed are made here as all-skip slices, without x264, when the
  // stream's parameter sets allow it; x264's own pictures are then renumbered after them.
  std::optional<SliceParams> skip;
  int frameNumOffset = 0;    // added to x264's frame numbers: skipped pictures since its last IDR
  int prevRefFrameNum = -1;  // of the latest reference picture sent; -1 before the first
  int refIdc = 2;            // nal_ref_idc of x264's latest P picture
  int refreshLeft = 0;       // pictures of an intra refresh wave that x264 must still code

  // The picture repeating the previous one.
  capturing::H264Picture skipped(int64_t pts);
  // Renumbers x264's picture after the skipped ones and follows its refresh waves.
  core::Status track(capturing::H264Picture& pic);

  ~State() {
    if (enc != nullptr) x264_encoder_close(enc);
    if (inAllocated) x264_picture_clean(&in);
    x264_param_cleanup(&param);
  }
};

Encoder::Encoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Encoder::~Encoder() = default;

const capturing::H264Header& Encoder::Header() const {
  return s_->hdr;
}

core::Result<std::unique_ptr<Encoder>> NewEncoder(const Settings& settings, bool fragment) {
  auto s = std::make_unique<Encoder::State>();
  s->settings = settings;
  x264_param_t& p = s->param;

  ApplyParams(p, settings, fragment);

  core::Logf("Max bitrate: {}kbps", settings.MaxBitrate);

  s->enc = x264_encoder_open(&p);
  if (s->enc == nullptr) return core::Fail("Encoder open error");

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(s->enc, &nals, &count) < 0 || nals == nullptr || count < 3) {
    return core::Fail("Encoder header error");
  }
  s->hdr.SPS = copyNal(nals[0]);
  s->hdr.PPS = copyNal(nals[1]);
  s->hdr.SEI = copyNal(nals[2]);
  if (auto sp = ReadSliceParams(s->hdr.SPS, s->hdr.PPS))
    s->skip = *sp;
  else
    core::Logf("Encoder: every picture through x264: {}", sp.error().Text());

  // Without planes every conversion would write through null pointers.
  if (x264_picture_alloc(&s->in, X264_CSP_I420, p.i_width, p.i_height) != 0) {
    return core::Fail("Encoder open error");
  }
  s->inAllocated = true;

  core::Logf("Frame: {}x{}", p.i_width, p.i_height);
  return std::unique_ptr<Encoder>(new Encoder(std::move(s)));
}

void Encoder::StartSession() {
  s_->forceKeyframe = true;
  s_->lastPts = -1;
  s_->stale = x264_encoder_delayed_frames(s_->enc);
}

void Encoder::RequestKeyframe() {
  s_->forceIDR = true;
}

void Encoder::FollowRate(int kbps) {
  x264_param_t& p = s_->param;
  s_->following = true;
  if (kbps <= 0 || p.rc.i_bitrate == kbps) return;
  // The average and the peak at the target, so that the link is not asked for bursts it
  // cannot carry: a key picture too stays within a quarter second of the link.
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = std::max(kbps / 4, 1);
  x264_encoder_reconfig(s_->enc, &p);
}

core::Result<capturing::H264Picture> Encoder::Encode(const core::Image& frame, int64_t pts, int mbr) {
  return Encode(frame, pts, mbr, capturing::Changes::Everything());
}

core::Result<capturing::H264Picture> Encoder::Encode(const core::Image& frame, int64_t pts, int mbr,
                                                     const capturing::Changes& changed) {
  State& s = *s_;
  x264_param_t& p = s.param;
  x264_image_t& img = s.in.img;

  // x264 copies its input: the planes keep the previous frame for the parts that did not change.
  I420Planes planes{img.plane[0],    img.plane[1],    img.plane[2], img.i_stride[0],
                    img.i_stride[1], img.i_stride[2], p.i_width,    p.i_height};
  const capturing::Changes everything = capturing::Changes::Everything();
  const capturing::Changes& fresh = s.converted ? changed : everything;
  if (auto st = ConvertI420(frame, fresh, planes); !st) return core::Fail(st.error());
  s.converted = true;

  s.in.i_type = X264_TYPE_AUTO;
  if (!s.following && 2 * mbr != p.rc.i_bitrate) {
    core::Logf("Max bitrate: {}kbps", mbr);
    SetBitrate(p, mbr);
    x264_encoder_reconfig(s.enc, &p);
    s.in.i_type = X264_TYPE_KEYFRAME;
  }
  // Every publishing session restarts its clock and must begin with a keyframe. Its first
  // time is seldom exactly 0 (the clock starts before the first capture), and the previous
  // session's next keyframe time means nothing on the new clock.
  if (pts < s.lastPts) {
    s.forceKeyframe = true;
    s.stale = x264_encoder_delayed_frames(s.enc);
  }
  s.lastPts = pts;
  if (s.forceKeyframe || pts == 0 || pts > s.nextKeyframe) s.in.i_type = X264_TYPE_KEYFRAME;
  s.forceKeyframe = false;
  // x264 holds a few pictures back, so the keyframe comes out only some calls later. Until then
  // every call would ask again and the stream would open with a run of IDR pictures.
  // With intra refresh a keyframe by time is the start of a refresh wave, which a receiver that
  // lost pictures only recovers from after the whole wave; an IDR picture it decodes at once.
  if (s.forceIDR) s.in.i_type = X264_TYPE_IDR;
  s.forceIDR = false;
  if (s.in.i_type == X264_TYPE_KEYFRAME || s.in.i_type == X264_TYPE_IDR)
    s.nextKeyframe = pts + keyframeIntervalMs(s.settings);
  // Nothing changed and nothing asked for: the previous picture again, at a few bytes' cost.
  // An intra refresh wave is left to x264 to the end, so that a still screen refreshes too.
  if (s.skip && fresh.Empty() && s.in.i_type == X264_TYPE_AUTO && s.prevRefFrameNum >= 0 &&
      s.refreshLeft == 0 && s.stale == 0 && x264_encoder_delayed_frames(s.enc) == 0)
    return s.skipped(pts);
  s.in.i_pts = pts;
  s.in.prop.mb_info = constantMacroblocks(frame, fresh, p);
  s.in.prop.mb_info_free = std::free;
  s.in.i_dts = pts;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_encoder_encode(s.enc, &nals, &count, &s.in, &s.out);

  capturing::H264Picture pic;
  pic.Pts = pts;
  // A picture of the previous session would open the new one: on another connection, with a
  // time of another clock, and before the new session's key picture.
  if (nals != nullptr && count > 0 && s.stale > 0) {
    s.stale--;
    return pic;
  }
  if (nals != nullptr && count > 0) {
    // A picture that x264 held back carries its own time, not the time of the call.
    pic.Pts = s.out.i_pts;
    pic.Payload.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
      pic.Payload.push_back(copyNal(nals[i]));
      pic.Size += int(pic.Payload.back().size());
    }
    if (s.out.b_keyframe) {
      pic.KeyFrame = true;
      s.nextKeyframe = pts + keyframeIntervalMs(s.settings);
    }
    if (auto st = s.track(pic); !st) return core::Fail(st.error());
  }
  return pic;
}

capturing::H264Picture Encoder::State::skipped(int64_t pts) {
  const int maxFrameNum = 1 << skip->Log2MaxFrameNum;
  const int frameNum = (prevRefFrameNum + 1) % maxFrameNum;
  capturing::H264Picture pic;
  pic.Pts = pts;
  pic.Payload.push_back(SkippedPicture(*skip, frameNum, refIdc));
  pic.Size = int(pic.Payload.back().size());
  prevRefFrameNum = frameNum;
  frameNumOffset = (frameNumOffset + 1) % maxFrameNum;
  return pic;
}

core::Status Encoder::State::track(capturing::H264Picture& pic) {
  if (!skip) return {};
  const int maxFrameNum = 1 << skip->Log2MaxFrameNum;
  bool slices = false, refresh = false;
  for (auto& nal : pic.Payload) {
    if (auto frames = RecoveryFrames(nal)) {
      // The wave's last picture comes `frames` after this one; one more for good measure.
      refreshLeft = *frames + 1;
      refresh = true;
      continue;
    }
    auto sl = ReadSlice(nal, *skip);
    if (!sl) continue;
    if (sl->IDR) frameNumOffset = 0;
    int frameNum = (sl->FrameNum + frameNumOffset) % maxFrameNum;
    if (frameNumOffset != 0) {
      if (auto st = SetFrameNum(nal, *skip, frameNum); !st) return st;
    }
    if (!slices && sl->RefIdc != 0) {
      prevRefFrameNum = frameNum;
      if (!sl->IDR) refIdc = sl->RefIdc;
    }
    slices = true;
  }
  if (slices && !refresh && refreshLeft > 0) refreshLeft--;
  if (frameNumOffset != 0) {
    pic.Size = 0;
    for (auto& nal : pic.Payload) pic.Size += int(nal.size());
  }
  return {};
}

}  // namespace encoder
