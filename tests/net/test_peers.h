#pragma once

// Helpers for tests that talk to real peers on 127.0.0.1: free ports, waiting for a listener,
// and a throw-away certificate authority made with the openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/nginx.h"
#include "support/process.h"

namespace testpeers {

using testsupport::Accepts;
using testsupport::FreePort;

// Polls until 127.0.0.1:port accepts connections.
inline bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A CA (dir/ca.pem) and a server certificate for the DNS name "localhost" only, without an
// IP address (dir/server.pem, dir/server.key). Also a second, untrusted CA's certificate in
// dir/other.pem. Returns an error text, empty on success.
inline std::string MakeTestCa(const std::string& dir) {
  using testsupport::Run;
  auto secs = std::chrono::seconds(30);
  {
    std::ofstream ext(dir + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  std::string ec = "ec_paramgen_curve:prime256v1";
  for (const char* name : {"ca", "other"}) {
    auto r = Run({"openssl", "req",
                  "-x509",   "-newkey",
                  "ec",      "-pkeyopt",
                  ec,        "-nodes",
                  "-keyout", dir + "/" + name + ".key",
                  "-out",    dir + "/" + name + ".pem",
                  "-days",   "1",
                  "-subj",   std::string("/CN=Test ") + name,
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 secs);
    if (r.status != 0) return "ca: " + r.err;
  }
  auto r = Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir + "/server.key",
                "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
               secs);
  if (r.status != 0) return "csr: " + r.err;
  r = Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
           dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "1", "-extfile",
           dir + "/ext.cnf"},
          secs);
  if (r.status != 0) return "sign: " + r.err;
  return "";
}

}  // namespace testpeers
