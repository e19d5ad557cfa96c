// The floor of the agent's capture pipeline: the least work that turns the screen into the
// agent's stream, with nothing around it. At 25 pictures a second: one MIT-SHM grab of the whole
// root, libyuv's box scale into 1280x720 and its conversion to I420, x264 with the stream
// encoder's own parameters (encoder::ApplyParams, the same threading), and the units written
// to a file (/dev/null by default) in one call. No cursor, no RTMP, no records.
//
// It writes the agent's frame trace (platform/frame_trace.h) so that pipeline_bench reads both
// the same way. Runs until SIGINT/SIGTERM or `seconds`.
//
//   pipeline_floor DISPLAY TRACE [seconds] [frame|sliced|single] [OUTPUT]
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include "api/records.h"
#include "encoder/x264_params.h"
#include "platform/x11/xlib.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stopping) {
  }
}

void trace(int fd, const char* kind, int64_t pts, const char* rest = "") {
  char line[128];
  int n = std::snprintf(line, sizeof line, "%s %lld %lld%s\n", kind, static_cast<long long>(pts),
                        static_cast<long long>(nowNs()), rest);
  if (n > 0 && size_t(n) < sizeof line) (void)!write(fd, line, size_t(n));
}

int fail(const char* what) {
  std::fprintf(stderr, "pipeline_floor: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: pipeline_floor DISPLAY TRACE [seconds] [frame|sliced|single] [OUTPUT]");
  int seconds = argc > 3 ? std::atoi(argv[3]) : 3600;
  std::string mode = argc > 4 ? argv[4] : "";
  const char* output = argc > 5 ? argv[5] : "/dev/null";
  encoder::Threading threading = encoder::kThreading;
  if (mode == "frame") threading = encoder::Threading::Frame;
  if (mode == "sliced") threading = encoder::Threading::Sliced;
  if (mode == "single") threading = encoder::Threading::Single;
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });

  Display* dpy = XOpenDisplay(argv[1]);
  if (dpy == nullptr) return fail("cannot open the display");
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes ra{};
  XGetWindowAttributes(dpy, root, &ra);
  const int sw = ra.width, sh = ra.height;

  XShmSegmentInfo shm{};
  shm.shmid = shmget(IPC_PRIVATE, size_t(sw) * size_t(sh) * 4, IPC_CREAT | 0600);
  if (shm.shmid < 0) return fail("no shared memory");
  shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  if (!XShmAttach(dpy, &shm)) return fail("cannot attach shared memory");
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), unsigned(ra.depth), ZPixmap,
                                shm.shmaddr, &shm, unsigned(sw), unsigned(sh));
  if (img == nullptr || img->bits_per_pixel != 32) return fail("not a 32-bit screen");

  const api::StreamingSettings& preset = *api::GetPreset("720");
  encoder::Settings es{preset.Width, preset.Height, preset.FrameRate, preset.KeyframeInterval,
                       preset.MaxBitrate};
  x264_param_t p;
  encoder::ApplyParams(p, es, false, threading);
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) return fail("x264 did not open");
  x264_picture_t in, out;
  if (x264_picture_alloc(&in, X264_CSP_I420, es.Width, es.Height) != 0) return fail("no picture");
  std::vector<uint8_t> scaled(size_t(es.Width) * size_t(es.Height) * 4);

  int traceFd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int outFd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (traceFd < 0 || outFd < 0) return fail("cannot open the trace or the output");

  // The SPS and PPS once, as a stream starts.
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_encoder_headers(enc, &nals, &count);
  for (int i = 0; i < count; i++) (void)!write(outFd, nals[i].p_payload, size_t(nals[i].i_payload));

  const int64_t period = 1000000000 / es.FrameRate;
  const int64_t start = nowNs(), end = start + int64_t(seconds) * 1000000000;
  std::vector<iovec> iov;
  for (int64_t next = start; !stopping && next < end; next += period) {
    sleepUntil(next);
    if (stopping) break;
    int64_t pts = (nowNs() - start) / 1000000;
    trace(traceFd, "grab", pts);
    if (!XShmGetImage(dpy, root, img, 0, 0, AllPlanes)) return fail("the grab failed");
    libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, sw, sh, scaled.data(),
                      es.Width * 4, es.Width, es.Height, libyuv::kFilterBox);
    libyuv::ARGBToI420(scaled.data(), es.Width * 4, in.img.plane[0], in.img.i_stride[0], in.img.plane[1],
                       in.img.i_stride[1], in.img.plane[2], in.img.i_stride[2], es.Width, es.Height);
    in.i_pts = pts;
    in.i_type = pts == 0 ? X264_TYPE_KEYFRAME : X264_TYPE_AUTO;
    if (x264_encoder_encode(enc, &nals, &count, &in, &out) < 0) return fail("x264 failed");
    if (count <= 0) continue;
    iov.clear();
    size_t bytes = 0;
    for (int i = 0; i < count; i++) {
      iov.push_back(iovec{nals[i].p_payload, size_t(nals[i].i_payload)});
      bytes += size_t(nals[i].i_payload);
    }
    (void)!writev(outFd, iov.data(), int(iov.size()));
    char rest[48];
    std::snprintf(rest, sizeof rest, " %zu %d", bytes, out.b_keyframe ? 1 : 0);
    trace(traceFd, "wire", out.i_pts, rest);
    // A late picture does not make the next ones come in a burst.
    if (nowNs() > next + period) next = nowNs() - period;
  }

  x264_picture_clean(&in);
  x264_encoder_close(enc);
  XShmDetach(dpy, &shm);
  img->data = nullptr;  // the segment is not Xlib's to free
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  close(traceFd);
  close(outFd);
  return 0;
}
