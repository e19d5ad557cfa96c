// Publishing to nginx with its RTMP module, plain and behind TLS, and pulling the recording
// back with ffprobe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/log.h"
#include "net/test_peers.h"
#include "rtmp/conn.h"
#include "support/process.h"

namespace rtmp {
namespace {

using namespace std::chrono_literals;
using capturing::H264Header;
using capturing::H264Picture;
using testsupport::Process;
using testsupport::TempDir;

// Pictures encoded by ffmpeg's libx264 (320x240, baseline), split from Annex B into the
// length-prefixed records the encoder hands to publishers.
struct Clip {
  // Only SPS and PPS are filled in by clip(), each kept as a 4-byte length-prefixed record.
  H264Header header;
  std::vector<H264Picture> pictures;
};

// Built once per process on first call by running ffmpeg, then shared by every test. A failed
// ffmpeg run is reported through EXPECT_EQ, and the clip then comes out empty or short, which the
// count check in PublishedPicturesDecode catches.
const Clip& clip() {
  static Clip c = [] {
    Clip out;
    TempDir dir;
    std::string path = dir.Path() + "/clip.h264";
    // 50 frames with -g 25 give two groups of pictures. The bitstream filter keeps the output in
    // Annex B start-code form, which the scan below splits.
    auto r = testsupport::Run({"ffmpeg",
                               "-v",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=320x240:rate=25",
                               "-frames:v",
                               "50",
                               "-c:v",
                               "libx264",
                               "-profile:v",
                               "baseline",
                               "-pix_fmt",
                               "yuv420p",
                               "-g",
                               "25",
                               "-bsf:v",
                               "h264_mp4toannexb",
                               "-f",
                               "h264",
                               path},
                              60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string data = testsupport::ReadFile(path);
    std::vector<std::pair<size_t, size_t>> units;  // offset, length
    size_t i = 0, start = std::string::npos;
    // Each unit runs from just after one 00 00 01 start code up to the next one.
    while (i + 3 <= data.size()) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        if (start != std::string::npos) {
          size_t end = i;
          while (end > start && data[end - 1] == 0) end--;
          units.emplace_back(start, end - start);
        }
        start = i + 3;
        i += 3;
      } else {
        i++;
      }
    }
    // The last unit runs to the end of the file.
    if (start != std::string::npos) units.emplace_back(start, data.size() - start);

    H264Picture pic;
    // Emits the picture being built unless it has no units, then starts a fresh one, so an empty
    // payload never becomes a picture.
    auto flush = [&] {
      if (!pic.Payload.empty()) out.pictures.push_back(pic);
      pic = H264Picture{};
    };
    for (auto [off, len] : units) {
      capturing::NalUnit u(4 + len);
      // Writes the unit's length as a 4-byte big-endian prefix: a 1000-byte unit gets 00 00 03 E8.
      u[0] = uint8_t(len >> 24), u[1] = uint8_t(len >> 16), u[2] = uint8_t(len >> 8), u[3] = uint8_t(len);
      std::memcpy(u.data() + 4, data.data() + off, len);
      // The low five bits of the NAL header byte give the unit type. Types 7 and 8 go to the
      // header, a later one replacing an earlier one, and every other unit joins the current
      // picture.
      int type = data[off] & 0x1F;
      if (type == 7) {
        out.header.SPS = u;
      } else if (type == 8) {
        out.header.PPS = u;
      } else {
        // A slice with first_mb_in_slice 0 starts a new picture.
        bool vcl = type == 1 || type == 5;
        // In a slice, the byte after the header starts with first_mb_in_slice as an Exp-Golomb
        // code. Its value 0 is the single bit 1, so a set top bit marks a picture's first slice.
        if (vcl && len > 1 && (uint8_t(data[off + 1]) & 0x80)) {
          bool hasSlice = false;
          // Only a picture that already holds a slice is closed, so non-slice units seen before a
          // first slice stay with the picture they precede. p[4] is the header byte after the
          // length prefix.
          for (const auto& p : pic.Payload) hasSlice |= ((p[4] & 0x1F) == 1 || (p[4] & 0x1F) == 5);
          if (hasSlice) flush();
        }
        // One IDR slice (type 5) marks the whole picture as a keyframe.
        if (type == 5) pic.KeyFrame = true;
        pic.Size += int(u.size());
        pic.Payload.push_back(std::move(u));
      }
    }
    // Emits the final picture, which no following slice closed.
    flush();
    return out;
  }();
  return c;
}

struct Probe {
  std::map<std::string, std::string> fields;
  std::string err;
};

// Runs ffprobe on the first video stream with frame counting and parses its key=value lines. A
// missing or unreadable file yields no fields, with ffprobe's error text in err.
Probe ffprobe(const std::string& path) {
  Process p({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,profile,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
             path});
  Probe out;
  // Reads until ReadLine returns nothing, at the end of output or after 20 s without a line.
  while (auto line = p.ReadLine(20s)) {
    auto eq = line->find('=');
    if (eq != std::string::npos) out.fields[line->substr(0, eq)] = line->substr(eq + 1);
  }
  p.Wait(20s);
  out.err = p.Stderr();
  return out;
}

// nginx with the RTMP module on a free port, recording every published stream into its
// directory; optionally TLS in front of it through the stream module.
class Nginx {
 public:
  // An empty tlsCert means plain RTMP only and leaves tlsPort at 0.
  explicit Nginx(const std::string& tlsCert = "", const std::string& tlsKey = "") {
    rtmpPort = testpeers::FreePort();
    std::string d = dir.Path();
    std::ofstream conf(d + "/nginx.conf");
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
    if (!tlsCert.empty()) conf << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
    conf << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp { server { listen 127.0.0.1:" << rtmpPort << "; chunk_size 4096;\n"
         << "  application live { live on; record all; record_path " << d << "; record_unique off; } } }\n";
    if (!tlsCert.empty()) {
      tlsPort = testpeers::FreePort();
      conf << "stream { server { listen 127.0.0.1:" << tlsPort << " ssl; ssl_certificate " << tlsCert
           << "; ssl_certificate_key " << tlsKey << "; proxy_pass 127.0.0.1:" << rtmpPort << "; } }\n";
    }
    conf.close();
    // daemon off and master_process off keep nginx as the one foreground process that Process
    // owns, so Kill stops the server itself.
    proc = std::make_unique<Process>(std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                                                              d + "/error.log", "-g",
                                                              "daemon off; master_process off;"});
    // ok holds only once every configured port accepts connections within 10 s. tlsPort 0 skips
    // the second wait.
    ok = testpeers::WaitForPort(rtmpPort, 10s) && (tlsPort == 0 || testpeers::WaitForPort(tlsPort, 10s));
  }

  std::string Log() const { return testsupport::ReadFile(dir.Path() + "/error.log"); }
  std::string Recording(const std::string& name) const { return dir.Path() + "/" + name + ".flv"; }

  // Waits until the recording of `name` decodes to `frames` pictures.
  Probe WaitForRecording(const std::string& name, size_t frames) {
    // Polls with ffprobe for up to 20 s with no pause between runs, since the file may not be
    // complete yet. The last probe is returned even without a match, so callers can print its
    // fields.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    Probe p;
    while (std::chrono::steady_clock::now() < deadline) {
      p = ffprobe(Recording(name));
      if (p.fields["nb_read_frames"] == std::to_string(frames)) break;
    }
    return p;
  }

  TempDir dir;
  int rtmpPort = 0, tlsPort = 0;
  std::unique_ptr<Process> proc;
  bool ok = false;
};

// Short connect and I/O timeouts keep failing dials quick. Each of the three fallback ports gets
// its own free port.
Settings fast() {
  Settings s;
  s.ConnTimeout = 2s;
  s.Timeout = 3s;
  // Nothing listens on these, unless a test says otherwise.
  s.DefaultPort = std::to_string(testpeers::FreePort());
  s.TlsPort = std::to_string(testpeers::FreePort());
  s.PlainPort = std::to_string(testpeers::FreePort());
  return s;
}

void publishClip(Conn& c) {
  // ASSERT_TRUE in this void helper only returns from publishClip. The calling test goes on to its
  // later checks, which then fail.
  for (const auto& p : clip().pictures) ASSERT_TRUE(c.AddFrame(clip().header, p));
}

void expectDecodes(Nginx& n, const std::string& name) {
  Probe p = n.WaitForRecording(name, clip().pictures.size());
  EXPECT_EQ(p.fields["codec_name"], "h264") << p.err;
  EXPECT_EQ(p.fields["profile"], "Constrained Baseline");
  EXPECT_EQ(p.fields["width"], "320");
  EXPECT_EQ(p.fields["height"], "240");
  EXPECT_EQ(p.fields["nb_read_frames"], std::to_string(clip().pictures.size())) << p.err;
}

TEST(Nginx, PublishedPicturesDecode) {
  // 50 matches -frames:v in clip(), and the first picture must be a keyframe for the recording to
  // decode from its start.
  ASSERT_EQ(clip().pictures.size(), 50u);
  ASSERT_TRUE(clip().pictures[0].KeyFrame);
  Nginx n;
  ASSERT_TRUE(n.ok) << n.Log();
  auto c = Conn::Dial("rtmp://127.0.0.1:" + std::to_string(n.rtmpPort) + "/live", fast());
  ASSERT_TRUE(c) << c.error().Text() << n.Log();
  ASSERT_TRUE((*c)->Publish("clip"));
  publishClip(**c);
  EXPECT_GT((*c)->BytesSent(), 3073);
  EXPECT_TRUE((*c)->Close());
  expectDecodes(n, "clip");
}

// A link with no port starts at the default port and falls through to the TLS and plain ports.
TEST(Nginx, PortSearchFallsOver) {
  Nginx n;
  ASSERT_TRUE(n.ok) << n.Log();
  std::string live = std::to_string(n.rtmpPort);
  struct Case {
    const char* name;
    bool tlsPortIsServer, plainPortIsServer;
    std::vector<std::string> lines;
  } cases[] = {
      // The link's port and the TLS port are closed; the last candidate answers.
      {"to the plain port",
       false,
       true,
       {"Connection error: ", "Dial: 127.0.0.1:" + live, "Handshake complete"}},
      // The TLS port takes TCP but speaks no TLS: RTMP goes over it in plain.
      {"to plain RTMP on the TLS port",
       true,
       false,
       {"TLS Handshake: 127.0.0.1", "TLS Handshake: tls:", "Handshake complete"}},
  };
  for (const auto& c : cases) {
    core::LogCapture log;
    Settings s = fast();
    // A TLS attempt against a plain RTMP server cannot succeed, so a shorter Timeout keeps the
    // wait before the plain retry on that port short.
    if (c.tlsPortIsServer) s.TlsPort = live, s.Timeout = 1s;
    if (c.plainPortIsServer) s.PlainPort = live;
    auto conn = Conn::Dial("rtmp://127.0.0.1/live", s);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    // Distinct stream names per case keep each publish apart on the one nginx.
    EXPECT_TRUE((*conn)->Publish(std::string("search") + (c.tlsPortIsServer ? "1" : "2"))) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(log.Contains(l)) << c.name << ": " << l;
    EXPECT_TRUE(log.Contains("Dial: 127.0.0.1:" + s.DefaultPort)) << "the default port comes first";
  }

  core::LogCapture log;
  auto none = Conn::Dial("rtmp://127.0.0.1/live", fast());
  ASSERT_FALSE(none);
  // With all three candidate ports closed, the dial fails and logs one Connection error line per
  // port.
  EXPECT_EQ(none.error().Text(), "Connection failed");
  size_t errors = 0;
  for (const auto& l : log.Lines()) errors += l.starts_with("Connection error: ");
  EXPECT_EQ(errors, 3u);
}

TEST(Nginx, ServerStoppedMidStreamFailsAddFrame) {
  Nginx n;
  ASSERT_TRUE(n.ok) << n.Log();
  auto c = Conn::Dial("rtmp://127.0.0.1:" + std::to_string(n.rtmpPort) + "/live", fast());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Publish("stopped"));
  const auto& pics = clip().pictures;
  for (size_t i = 0; i < 5; i++) ASSERT_TRUE((*c)->AddFrame(clip().header, pics[i]));
  // Kills nginx after five pictures went through. The loop below must then see AddFrame fail.
  n.proc->Kill();
  auto start = std::chrono::steady_clock::now();
  core::Status st;
  // A default Status is success, so the loop starts. It cycles through the pictures until a send
  // fails or 10 s pass.
  for (size_t i = 0; st && std::chrono::steady_clock::now() - start < 10s; i++)
    st = (*c)->AddFrame(clip().header, pics[i % pics.size()]);
  ASSERT_FALSE(st);
  // The failure must come in under 2 s, less than the 3 s Timeout from fast().
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class Rtmps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testpeers::MakeTestCa(ca_.Path()), "");
    // Points the default CA file at the test CA for the rest of the process.
    // PublishesOverVerifiedTls needs this for nginx's certificate to verify.
    setenv("SSL_CERT_FILE", (ca_.Path() + "/ca.pem").c_str(), 1);
    nginx_ = std::make_unique<Nginx>(ca_.Path() + "/server.pem", ca_.Path() + "/server.key");
    ASSERT_TRUE(nginx_->ok) << nginx_->Log();
  }
  TempDir ca_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(Rtmps, PublishesOverVerifiedTls) {
  core::LogCapture log;
  Settings s = fast();
  // Without a port an rtmps link goes to the TLS port, never to the plain default port.
  s.DefaultPort = std::to_string(nginx_->rtmpPort);
  s.TlsPort = std::to_string(nginx_->tlsPort);
  auto c = Conn::Dial("rtmps://localhost/live", s);
  ASSERT_TRUE(c) << c.error().Text() << nginx_->Log();
  ASSERT_TRUE((*c)->Publish("secure"));
  publishClip(**c);
  EXPECT_TRUE((*c)->Close());
  for (const char* l : {"TLS Handshake: localhost", "TLS Handshake: OK"}) EXPECT_TRUE(log.Contains(l)) << l;
  EXPECT_FALSE(log.Contains("Dial: localhost:" + s.DefaultPort));
  expectDecodes(*nginx_, "secure");
}

TEST_F(Rtmps, NeverPublishesUnverifiedOrInPlain) {
  std::string tls = std::to_string(nginx_->tlsPort), plain = std::to_string(nginx_->rtmpPort);
  struct Case {
    const char* name;
    std::string link;
    const char* logged;
  } cases[] = {
      {"a name the certificate does not hold", "rtmps://127.0.0.1:" + tls + "/live",
       "TLS Verify: tls: certificate is not valid for 127.0.0.1"},
      {"a plain RTMP port", "rtmps://localhost:" + plain + "/live", "TLS Handshake: tls:"},
  };
  for (const auto& c : cases) {
    core::LogCapture log;
    Settings s = fast();
    s.Timeout = 1s;
    // Every fallback candidate would accept plain RTMP.
    s.DefaultPort = s.TlsPort = s.PlainPort = plain;
    auto conn = Conn::Dial(c.link, s);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Text(), "Connection failed") << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    EXPECT_FALSE(log.Contains("Handshake complete")) << c.name << ": no plain fallback";
    size_t dials = 0;
    for (const auto& l : log.Lines()) dials += l.starts_with("Dial: ");
    // Exactly one dial per link: an rtmps link with an explicit port tries only that port.
    EXPECT_EQ(dials, 1u) << c.name;
  }
  // Neither case may reach a publish on nginx.
  EXPECT_EQ(nginx_->Log().find("publish:"), std::string::npos) << nginx_->Log();
}

}  // namespace
}  // namespace rtmp
