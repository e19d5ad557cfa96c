#include "config/config.h"

#include <fmt/format.h>

namespace config {

namespace {

#if defined(_WIN32)
constexpr const char* kOS = "windows";
#elif defined(__linux__)
constexpr const char* kOS = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__i386__) || defined(_M_IX86)
constexpr const char* kArch = "386";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported processor"
#endif

// The service's own domains. A development build may add one more (VOSTREL_DEV_DOMAIN).
constexpr const char* kDomains[] = {
    "vostrel\\.com", "vostrel\\.net",  "vostrel\\.org", "vostrel\\.io",     "vostrel\\.tv",
    "vostrel\\.live", "vostrel\\.app", "vostrel\\.eu",  "vostrel-cdn\\.com",
};

std::string escapeDomain(std::string_view d) {
  std::string out;
  for (char c : d) {
    if (c == '.' || c == '-') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string buildPattern() {
  std::string alts;
  for (const char* d : kDomains) {
    if (!alts.empty()) alts += "|";
    alts += d;
  }
  std::string_view dev = VOSTREL_DEV_DOMAIN;
  if (!dev.empty()) {
    alts += '|';
    alts += escapeDomain(dev);
  }
  // One or more characters, a dot and a listed domain that ends the host.
  return fmt::format("^.+\\.({})$", alts);
}

}  // namespace

const std::string Version = "5.0.4";
const std::string Codename = "Kestrava";
const std::string Product = "Vostrel ScreenSharing Module";
const std::string OS = kOS;
const std::string Arch = kArch;
const std::string UserAgent = fmt::format("VostrelScreenSharing/v{} ({} {})", Version, Codename, OS);
const std::string ProductInfo = fmt::format("{} v{} ({}) {} {}", Product, Version, Codename, OS, Arch);

const std::string DevMessageServerURL = VOSTREL_DEV_MESSAGE_SERVER;
const std::string DevRTMPURL = VOSTREL_DEV_RTMP_URL;
const std::string DevMediaServer = VOSTREL_DEV_MEDIA_SERVER;

const bool RecordWebRTC = VOSTREL_RECORD_WEBRTC != 0;
const uint64_t RecordingMaxBytes = uint64_t(VOSTREL_RECORDING_MAX_MB) << 20;

const std::string& DomainsPattern() {
  static const std::string pattern = buildPattern();
  return pattern;
}

const std::regex& DomainsAllowed() {
  static const std::regex re(DomainsPattern(), std::regex::ECMAScript | std::regex::icase);
  return re;
}

bool HostAllowed(std::string_view host) {
  return std::regex_match(host.begin(), host.end(), DomainsAllowed());
}

}  // namespace config
