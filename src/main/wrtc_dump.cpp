// wrtc-dump: lists the blocks of a packet recording and writes its H.264 video as an Annex B
// stream (which ffmpeg and ffprobe read as is; `ffmpeg -i out.h264 -c copy out.mp4` boxes it).
//
//   wrtc-dump [-q] [-ssrc N] [-o out.h264] recording.wrtc
//
// -q leaves out the block listing, -o writes the video of one RTP stream: the one of -ssrc, or
// else the first stream whose payload type the descriptions map to H264 (any stream when they
// name none). Exit status: 0 when the recording was read (a cut-off last block is reported on
// the error output, the blocks before it are used), 1 when it could not be read or written, 2
// for a bad command line.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rtclib/encoding/wrtc/wrtc.h"

namespace {

namespace wrtc = rtclib::encoding::wrtc;

constexpr const char* kUsage = "usage: wrtc-dump [-q] [-ssrc N] [-o out.h264] recording.wrtc\n";

struct Options {
  bool quiet = false;
  std::optional<uint32_t> ssrc;
  std::string out;
  std::string in;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-q") {
      o.quiet = true;
    } else if ((a == "-o" || a == "-ssrc") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-o") {
        o.out = v;
      } else {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v.c_str(), &end, 0);
        if (v.empty() || *end != 0 || n > 0xFFFFFFFFull) return std::nullopt;
        o.ssrc = uint32_t(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      return std::nullopt;
    } else if (o.in.empty()) {
      o.in = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.in.empty()) return std::nullopt;
  return o;
}

// Payload types that "a=rtpmap:<pt> H264/..." lines name.
std::set<uint8_t> h264Types(const std::string& sdp) {
  std::set<uint8_t> out;
  static const std::regex re(R"(a=rtpmap:(\d+) H264/)", std::regex::icase);
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), re); it != std::sregex_iterator(); ++it) {
    int pt = std::stoi((*it)[1].str());
    if (pt >= 0 && pt < 128) out.insert(uint8_t(pt));
  }
  return out;
}

std::string typeName(uint8_t t) {
  switch (t) {
    case wrtc::TypeInfo:
      return "info";
    case wrtc::TypeLocalDescription:
      return "local description";
    case wrtc::TypeRemoteDescription:
      return "remote description";
    case wrtc::TypeLocalPacket:
      return "local packet";
    case wrtc::TypeRemotePacket:
      return "remote packet";
    default:
      return fmt::format("type {}", t);
  }
}

void printBlock(const wrtc::Block& b, const wrtc::Header* h, const std::optional<wrtc::Packet>& p,
                const std::string& err) {
  std::string line = fmt::format("{:>10} {} ({} bytes)", b.Offset, typeName(b.Type), b.Body.size());
  if (b.Type == wrtc::TypeInfo && h != nullptr) {
    line += fmt::format(": version {}, started {}", h->Version, rtclib::rtp::FormatTime(h->LocalTime));
  } else if (p) {
    line += fmt::format(" +{}: ", rtclib::rtp::FormatDuration(std::chrono::microseconds(b.Value)));
    line += p->RTP ? p->RTP->String() : p->RTCP->String();
  } else if (!err.empty()) {
    line += ": " + err;
  }
  std::printf("%s\n", line.c_str());
  if (b.Type == wrtc::TypeLocalDescription || b.Type == wrtc::TypeRemoteDescription) {
    std::string text(b.Body.begin(), b.Body.end());
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      std::printf("           | %s\n", l.c_str());
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
}

int run(const Options& o) {
  std::ifstream f(o.in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "wrtc-dump: cannot open %s\n", o.in.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  wrtc::Reader r(data);
  auto h = r.ReadHeader();
  if (!h) {
    std::fprintf(stderr, "wrtc-dump: %s: %s\n", o.in.c_str(), h.error().Text().c_str());
    return 1;
  }
  std::set<uint8_t> types = h264Types(h->Local);
  types.merge(h264Types(h->Remote));

  // The listing walks the blocks again from the start, with each packet's own parse.
  if (!o.quiet) {
    wrtc::Reader blocks(data);
    for (int i = 0;; i++) {
      auto b = blocks.NextBlock();
      if (!b || !*b) break;
      std::optional<wrtc::Packet> p;
      std::string err;
      if ((*b)->Type == wrtc::TypeLocalPacket || (*b)->Type == wrtc::TypeRemotePacket) {
        auto parsed = wrtc::ParsePacketBody(**b, h->LocalTime);
        if (parsed)
          p = std::move(*parsed);
        else
          err = parsed.error().Text();
      }
      printBlock(**b, i == 0 ? &*h : nullptr, p, err);
    }
  }

  wrtc::H264Depacketizer video;
  std::optional<uint32_t> ssrc = o.ssrc;
  int packets = 0;
  for (;;) {
    auto p = r.ReadPacket();
    if (!p && p.error() == wrtc::ErrTruncated) {
      std::fprintf(stderr, "wrtc-dump: %s: %s at offset %zu; the %d packets before it were read\n",
                   o.in.c_str(), p.error().Text().c_str(), r.Offset(), packets);
      break;
    }
    if (!p) {  // a packet that does not parse: the blocks behind it still do
      std::fprintf(stderr, "wrtc-dump: %s: %s before offset %zu\n", o.in.c_str(), p.error().Text().c_str(),
                   r.Offset());
      continue;
    }
    if (!*p) break;
    packets++;
    const auto& rtp = (*p)->RTP;
    if (!rtp) continue;
    if (!ssrc && (types.empty() || types.contains(rtp->Type))) ssrc = rtp->SSRC;
    if (ssrc && rtp->SSRC == *ssrc) video.Push(*rtp);
  }
  video.Finish();

  if (!o.out.empty()) {
    std::FILE* out = std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "wrtc-dump: cannot create %s\n", o.out.c_str());
      return 1;
    }
    const auto& bytes = video.AnnexB();
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
      std::fprintf(stderr, "wrtc-dump: writing %s failed\n", o.out.c_str());
      return 1;
    }
    std::fprintf(stderr, "wrtc-dump: %s: %d pictures of SSRC %s, %d units lost, %d packets late\n",
                 o.out.c_str(), video.Pictures(), ssrc ? fmt::format("{}", *ssrc).c_str() : "none",
                 video.LostUnits(), video.LatePackets());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(*o);
}
