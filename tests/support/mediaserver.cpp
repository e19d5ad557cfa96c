/*
 * Runs the Python media server as a child process for tests. The constructor makes a test CA in a
 * temporary directory, points SSL_CERT_FILE at its ca.pem and starts the server, which reports its
 * ports by writing a ready file. Kill and Start let a test crash the server and bring it back on
 * the same ports, with each run recording into its own directory. Control sends JSON over HTTPS to
 * the server's control routes. ProbeRecording asks ffprobe about a recording's first video stream
 * and first picture.
 */
#include "support/mediaserver.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/http.h"
#include "net/test_peers.h"

namespace testsupport {

using namespace std::chrono_literals;

MediaServer::MediaServer(const std::vector<std::string>& flags) : flags_(flags) {
  // MakeTestCa reports failure as a non-empty text; the server and SSL_CERT_FILE below read the
  // files it leaves in the directory.
  if (auto err = testpeers::MakeTestCa(dir_.Path()); !err.empty()) throw std::runtime_error(err);
  ::setenv("SSL_CERT_FILE", (dir_.Path() + "/ca.pem").c_str(), 1);
  Start();
}

void MediaServer::Start() {
  // The count must rise before RecordingDir is used: the first run records into rec, the second
  // into rec2, and so on.
  runs_++;
  std::filesystem::create_directories(RecordingDir());
  const std::string ready = dir_.Path() + "/ready.json";
  // A ready file left by an earlier run would make the loop below read that run's ports before the
  // new server is up.
  std::filesystem::remove(ready);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tools/mediaserver/mediaserver.py",
                                   "--cert",
                                   dir_.Path() + "/server.pem",
                                   "--key",
                                   dir_.Path() + "/server.key",
                                   "--dir",
                                   RecordingDir(),
                                   "--ready-file",
                                   ready};
  // A server started again keeps its ports: the order names the first one's.
  if (https_ != 0)
    argv.insert(argv.end(), {"--port", std::to_string(https_), "--media-port", std::to_string(media_)});
  argv.insert(argv.end(), flags_.begin(), flags_.end());
  proc_ = std::make_unique<Process>(argv);
  // The loop polls up to 600 times, 50 ms apart, which is about 30 seconds. Parsing without
  // exceptions turns a half-written file into a non-object, so that case is retried instead of
  // thrown.
  for (int i = 0; i < 600; i++) {
    if (std::filesystem::exists(ready)) {
      auto j = nlohmann::json::parse(ReadFile(ready), nullptr, false);
      if (j.is_object() && j.contains("https_port") && j.contains("media_port")) {
        https_ = j["https_port"];
        media_ = j["media_port"];
        return;
      }
    }
    // Wait(0ms) only checks for an exit, so a server that died ends the wait at once and its
    // stderr goes into the error.
    if (proc_->Wait(0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the media server did not start: " + proc_->Stderr());
}

void MediaServer::Kill() {
  if (!proc_) return;
  // Its recorders are its children: they would outlive it, waiting for packets forever.
  std::vector<int> children;
  // With the error code, a missing /proc entry gives an empty loop instead of an exception.
  std::error_code ec;
  // Child pids must be collected before the kill: once the server is gone, its children are no
  // longer listed under its tasks.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(proc_->Pid()) + "/task", ec)) {
    std::istringstream in(ReadFile(task.path().string() + "/children"));
    for (int pid = 0; in >> pid;) children.push_back(pid);
  }
  proc_->Kill();
  // After the reset, Pid() is empty and the destructor does nothing.
  proc_.reset();
  for (int pid : children) ::kill(pid, SIGKILL);
}

MediaServer::~MediaServer() {
  if (!proc_) return;
  ::kill(proc_->Pid(), SIGTERM);
  // SIGTERM gives the server up to 20 s to stop on its own before SIGKILL.
  if (!proc_->Wait(20s)) proc_->Kill();
}

std::string MediaServer::Log() const {
  return proc_ ? proc_->Stderr() : std::string();
}

nlohmann::json MediaServer::Control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) {
  // Only transport failures throw. A response with an empty body yields null, and a body that is
  // not JSON yields a discarded value instead of an exception.
  net::HttpClient client(10s);
  net::HttpRequest req;
  req.Method = method;
  req.Url = "https://" + Host() + path;
  req.Headers = {{"Content-Type", "application/json"}};
  if (!body.is_null()) req.Body = body.dump();
  auto resp = client.Do(req);
  if (!resp) throw std::runtime_error("control " + path + ": " + resp.error().Text());
  if (resp->Body.empty()) return nullptr;
  return nlohmann::json::parse(resp->Body, nullptr, false);
}

// Two ffprobe runs: one for the stream's codec and size, one for the first frame's key flag. The
// braces destroy, and so kill and reap, the first process before the second starts.
Probe ProbeRecording(const std::string& path) {
  Probe p;
  {
    Process probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,height", "-of", "json", path});
    std::string out;
    while (auto line = probe.ReadLine(60s)) out += *line;
    probe.Wait(60s);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) {
      p.error = "no video stream: " + out + probe.Stderr();
      return p;
    }
    auto s = j["streams"][0];
    p.codec = s.value("codec_name", "");
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
  }
  // "%+#1" limits reading to the first packet from the start, so only the first picture is
  // decoded.
  Process probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                 "-show_entries", "frame=key_frame", "-of", "json", path});
  std::string out;
  while (auto line = probe.ReadLine(60s)) out += *line;
  probe.Wait(60s);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_object() && j.contains("frames") && !j["frames"].empty())
    p.firstIsKey = j["frames"][0].value("key_frame", 0) == 1;
  else
    p.error = "no picture: " + out + probe.Stderr();
  return p;
}

}  // namespace testsupport
