/*
 * Runs nginx with its RTMP module for tests. The constructor picks a loopback port once and writes
 * a config into a temporary directory that records every stream, with HLS as an option. Start
 * launches nginx in the foreground as a single process and polls the port until it accepts
 * connections. Stop sends SIGTERM and waits so that recordings are closed. Start may then run
 * again with the same port and config.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

int FreePort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Another
  // process can still take that port before nginx binds it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

NginxRtmp::NginxRtmp(bool hls) : port_(FreePort()) {
  std::ofstream conf(dir_.Path() + "/nginx.conf");
  // With daemon and master_process off, the Process pid is nginx itself. record_unique off gives
  // each stream the fixed file <name>.flv that Recording() returns.
  conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
      << "daemon off;\nmaster_process off;\n"
      << "error_log " << dir_.Path() << "/error.log info;\n"
      << "pid " << dir_.Path() << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp { server { listen 127.0.0.1:" << port_ << ";\n"
      << "  application live { live on; record all; record_path " << dir_.Path()
      << "; record_unique off;\n";
  // Segments are cut at keyframes, so they last as long as the agent's keyframe interval.
  if (hls) conf << "    hls on; hls_path " << HlsDir() << "; hls_fragment 2s; hls_playlist_length 30s;\n";
  conf << "  } } }\n";
  conf.close();
  Start();
}

NginxRtmp::~NginxRtmp() { Stop(); }

void NginxRtmp::Start() {
  proc_ = std::make_unique<Process>(std::vector<std::string>{"nginx", "-p", dir_.Path(), "-c",
                                                             dir_.Path() + "/nginx.conf", "-e",
                                                             dir_.Path() + "/error.log"});
  // This polls up to 500 times, 10 ms apart, about 5 seconds in all. The final check alone decides
  // the outcome.
  for (int i = 0; i < 500 && !Accepts(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Accepts(port_)) throw std::runtime_error("nginx did not start: " + ReadFile(dir_.Path() + "/error.log"));
}

void NginxRtmp::Stop() {
  if (!proc_) return;
  // SIGTERM lets nginx close its recordings properly.
  ::kill(proc_->Pid(), SIGTERM);
  proc_->Wait(std::chrono::seconds(10));
  // If nginx is still running after 10 s, destroying the Process sends it SIGKILL.
  proc_.reset();
}

std::string NginxRtmp::Url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

}  // namespace testsupport
