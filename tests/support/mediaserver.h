#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// tools/mediaserver on 127.0.0.1 with a certificate for "localhost" from a test CA. Its
// constructor sets SSL_CERT_FILE to that CA for this process (and CaEnv() gives it for children),
// so the agent's HTTPS client trusts it as it would a real media server.
class MediaServer {
 public:
  // Extra flags for the server ("--answer", "500", ...).
  explicit MediaServer(const std::vector<std::string>& flags = {});
  ~MediaServer();

  // Kills the server as a crash would, its recorders with it: recordings under way stay cut off.
  void Kill();
  // Starts it again after Kill, on the same ports with the same flags; its sessions start anew and
  // record into a directory of their own.
  void Start();
  // The running server's process id; none after Kill.
  std::optional<int> Pid() const { return proc_ ? std::optional<int>(proc_->Pid()) : std::nullopt; }

  int HttpsPort() const { return https_; }
  int MediaPort() const { return media_; }
  // "localhost:<https port>": the order's media server host.
  std::string Host() const { return "localhost:" + std::to_string(https_); }
  std::string Url(const std::string& path) const { return "https://" + Host() + path; }
  // "SSL_CERT_FILE=<ca>".
  std::string CaEnv() const { return "SSL_CERT_FILE=" + dir_.Path() + "/ca.pem"; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string RecordingDir() const { return dir_.Path() + "/rec" + (runs_ > 1 ? std::to_string(runs_) : ""); }

  // A control route; throws on a transport error.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  nlohmann::json Status() { return Control("GET", "/control/status"); }
  // The sessions of the status, oldest first.
  nlohmann::json Sessions() { return Status()["sessions"]; }
  // Ends every running recording so that its file is complete.
  void Finish() { Control("POST", "/control/finish"); }
  // The server's own log, for failure messages.
  std::string Log() const;

 private:
  TempDir dir_;
  std::vector<std::string> flags_;
  std::unique_ptr<Process> proc_;
  int https_ = 0, media_ = 0;
  int runs_ = 0;
};

// What ffprobe says of a recording's first video stream and first picture.
struct Probe {
  std::string codec;
  int width = 0, height = 0;
  bool firstIsKey = false;
  std::string error;
};
Probe ProbeRecording(const std::string& path);

}  // namespace testsupport
