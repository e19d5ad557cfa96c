#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace testsupport {

// nginx with its RTMP module on 127.0.0.1, recording every published stream to
// <dir>/<stream name>.flv. Stop and Start keep the port and the directory.
class NginxRtmp {
 public:
  // With `hls`, each stream is also cut into HLS in HlsDir(): <stream name>.m3u8 and its segments.
  explicit NginxRtmp(bool hls = false);
  ~NginxRtmp();

  void Start();
  void Stop();
  int Port() const { return port_; }
  // The one nginx process (no master): a test may stop and continue it with signals.
  int Pid() const { return proc_ ? proc_->Pid() : -1; }
  // rtmp://127.0.0.1:<port>/live
  std::string Url() const;
  std::string Recording(const std::string& stream) const { return dir_.Path() + "/" + stream + ".flv"; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string HlsDir() const { return dir_.Path() + "/hls"; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// A port that nothing listens on right now.
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);

}  // namespace testsupport
