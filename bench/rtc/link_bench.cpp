// The publisher side of the link benchmark (run.sh): shares a moving 1280x720 picture at 25
// pictures a second to `url` for `seconds`, as the stream does, and starts a new session after a
// failure. Over WebRTC (an https:// address) the encoder follows the session's rate control in
// place, with a key picture when asked; over RTMP (an rtmp:// application address, the stream
// "bench") the stream's adaptive bitrate sets the encoder's rate, as in a real share. Every
// picture is one line of `out`, so that run.sh can match it with its arrival at the server:
//   pic <session> <pts ms> <capture, Unix s> <bytes> sent|dropped
//   target <Unix s> <kbit/s>           once a second
//   reconnect <Unix s> <error>
//
//   link_bench URL SECONDS OUT [MIN_KBPS MAX_KBPS]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "core/image.h"
#include "encoder/encoder.h"
#include "platform/bitrate.h"
#include "rtc/publish.h"
#include "rtmp/conn.h"

namespace {

using Clock = std::chrono::steady_clock;

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A screen-like picture that keeps changing: coloured tiles scrolling sideways, and a band of
// fresh tiles every picture (a video playing in a window).
class Scene {
 public:
  Scene() : img_(core::PixelFormat::RGBA, core::Rect::Sized(0, 0, kW, kH)), rng_(7) {
    for (auto& t : tiles_) t = colour();
  }
  const core::Image& Next(int n) {
    const int shift = n * 4;
    for (int ty = 0; ty < kH / kTile; ty++) {
      for (int tx = 0; tx < kW / kTile + 1; tx++) {
        core::Color c = tiles_[size_t((ty * 97 + tx + shift / kTile) % int(tiles_.size()))];
        if (ty >= 12 && ty < 24 && tx >= 20 && tx < 60) c = colour();
        const int x = tx * kTile - shift % kTile;
        core::Fill(img_, core::Rect::Sized(x, ty * kTile, kTile, kTile).Intersect(img_.Bounds()), c,
                   core::DrawOp::Src);
      }
    }
    return img_;
  }

 private:
  static constexpr int kW = 1280, kH = 720, kTile = 16;
  core::Color colour() {
    std::uniform_int_distribution<int> d(0, 255);
    return core::Color{uint8_t(d(rng_)), uint8_t(d(rng_)), uint8_t(d(rng_)), 255};
  }
  core::Image img_;
  std::mt19937 rng_;
  std::array<core::Color, 4096> tiles_{};
};

// The RTMP path: the encoder's rate set by the stream's adaptive bitrate from the connection's
// acknowledgements and write times, pictures never dropped.
int publishRTMP(const std::string& url, Clock::time_point end, FILE* out, int minKbps, int maxKbps) {
  Scene scene;
  int session = 0, n = 0;
  auto nextTarget = Clock::now();
  while (Clock::now() < end) {
    auto conn = rtmp::Conn::Dial(url);
    core::Status published = conn ? (*conn)->Publish("bench") : core::Status(core::Fail(conn.error()));
    if (!published) {
      std::fprintf(out, "reconnect %.3f %s\n", unixNow(), published.error().Text().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    session++;
    auto enc = encoder::NewEncoder({1280, 720, 25, 10, maxKbps}, false);
    if (!enc) return 1;
    (*enc)->StartSession();
    platform::AdaptiveBitrate rate(minKbps, maxKbps);
    const auto start = Clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    for (; Clock::now() < end; n++) {
      // Paced as the stream is: a picture 40 ms after the last began, or at once when that
      // took longer (a blocked write), never a burst to catch up.
      const auto next = Clock::now() + std::chrono::milliseconds(40);
      const int64_t pts = ms();
      const double captured = unixNow();
      auto pic = (*enc)->Encode(scene.Next(n), pts, rate.Bitrate());
      if (!pic) return 1;
      if (!pic->Payload.empty()) {
        const int64_t t1 = ms();
        auto st = (*conn)->AddFrame((*enc)->Header(), *pic);
        if (!st) {
          std::fprintf(out, "reconnect %.3f %s\n", unixNow(), st.error().Text().c_str());
          break;
        }
        rate.Update(conn->get(), pts, ms() - t1);
        std::fprintf(out, "pic %d %lld %.6f %zu sent\n", session, static_cast<long long>(pic->Pts),
                     captured - double(pts - pic->Pts) / 1000, size_t(pic->Size));
      }
      if (Clock::now() >= nextTarget) {
        nextTarget += std::chrono::seconds(1);
        std::fprintf(out, "target %.3f %d\n", unixNow(), rate.Bitrate());
        std::fflush(out);
      }
      std::this_thread::sleep_until(next);
    }
    (void)(*conn)->Close();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: link_bench URL SECONDS OUT [MIN_KBPS MAX_KBPS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) return 1;
  rtc::PublishSettings settings;
  settings.MinBitrate = argc > 5 ? std::atoi(argv[4]) : 300;
  settings.MaxBitrate = argc > 5 ? std::atoi(argv[5]) : 3000;

  const auto end = Clock::now() + seconds;
  if (url.starts_with("rtmp://")) {
    int rc = publishRTMP(url, end, out, settings.MinBitrate, settings.MaxBitrate);
    std::fclose(out);
    return rc;
  }
  Scene scene;
  int session = 0, n = 0;
  auto nextTarget = Clock::now();
  while (Clock::now() < end) {
    auto conn = rtc::Publish(url, settings);
    if (!conn) {
      std::fprintf(out, "reconnect %.3f %s\n", unixNow(), conn.error().Text().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    session++;
    auto enc = encoder::NewEncoder({1280, 720, 25, 10, settings.MaxBitrate}, true);
    if (!enc) return 1;
    (*enc)->StartSession();
    const auto start = Clock::now();
    auto next = start;
    for (; Clock::now() < end; n++) {
      next += std::chrono::milliseconds(40);
      const int64_t pts = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const double captured = unixNow();
      const auto& img = scene.Next(n);
      if ((*conn)->TakeKeyframeRequest()) (*enc)->RequestKeyframe();
      if (auto t = (*conn)->TargetBitrate()) (*enc)->FollowRate(*t);
      auto pic = (*enc)->Encode(img, pts, settings.MaxBitrate);
      if (!pic) return 1;
      if (!pic->Payload.empty()) {
        const auto dropped = (*conn)->DroppedPictures();
        auto st = (*conn)->AddFrame((*enc)->Header(), *pic);
        if (!st) {
          std::fprintf(out, "reconnect %.3f %s\n", unixNow(), st.error().Text().c_str());
          break;
        }
        std::fprintf(out, "pic %d %lld %.6f %zu %s\n", session, static_cast<long long>(pic->Pts),
                     captured - double(pts - pic->Pts) / 1000, size_t(pic->Size),
                     (*conn)->DroppedPictures() > dropped ? "dropped" : "sent");
      }
      if (Clock::now() >= nextTarget) {
        nextTarget += std::chrono::seconds(1);
        std::fprintf(out, "target %.3f %d\n", unixNow(), (*conn)->TargetBitrate().value_or(0));
        std::fflush(out);
      }
      std::this_thread::sleep_until(next);
    }
    (void)(*conn)->Close();
  }
  std::fclose(out);
  return 0;
}
