#pragma once
// tests/rtc/whip_scripted.py, one per test: a WHIP endpoint on 127.0.0.1 whose path picks what
// it answers, and which keeps every request it saw.
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "net/http.h"
#include "support/process.h"

namespace rtctest {

class Scripted {
 public:
  Scripted() {
    using namespace std::chrono_literals;
    proc_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/usr/bin/python3", testsupport::SourceDir() + "/tests/rtc/whip_scripted.py"});
    auto line = proc_->ReadLine(20s);
    if (!line || !line->starts_with("port "))
      throw std::runtime_error("scripted endpoint: " + proc_->Stderr());
    port_ = std::stoi(line->substr(5));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  nlohmann::json Log() const {
    using namespace std::chrono_literals;
    net::HttpRequest req;
    req.Url = Url("/_log");
    auto resp = net::HttpClient(5s).Do(req);
    if (!resp) throw std::runtime_error(resp.error().Text());
    return nlohmann::json::parse(resp->Body);
  }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

}  // namespace rtctest
