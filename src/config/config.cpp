/*
 * Builds the identity strings from compile-time platform checks and build macros. It also checks
 * link hosts by suffix against a fixed domain list, plus one development domain when the build
 * defines a non-empty one.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cctype>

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
    "vostrel.com",  "vostrel.net", "vostrel.org", "vostrel.io",      "vostrel.tv",
    "vostrel.live", "vostrel.app", "vostrel.eu",  "vostrel-cdn.com",
};

// Compares byte by byte, case-insensitively. Each byte is cast to unsigned char because passing a
// negative char to std::tolower is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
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
// Shifting megabytes left by 20 gives bytes, e.g. 100 becomes 104857600.
const uint64_t RecordingMaxBytes = uint64_t(VOSTREL_RECORDING_MAX_MB) << 20;

const std::vector<std::string>& DomainsAllowed() {
  // Built once on first use. C++ runs a function-local static's initialiser once, even when
  // several threads call at the same time.
  static const std::vector<std::string> domains = [] {
    std::vector<std::string> v(std::begin(kDomains), std::end(kDomains));
    std::string_view dev = VOSTREL_DEV_DOMAIN;
    if (!dev.empty()) v.emplace_back(dev);
    return v;
  }();
  return domains;
}

// One or more characters, a dot and a listed domain that ends the host.
bool HostAllowed(std::string_view host) {
  if (host.size() > kMaxHostLength) return false;
  for (const std::string& d : DomainsAllowed()) {
    // The host must hold at least one character, then the dot, then the domain, so a bare domain
    // is refused.
    if (host.size() < d.size() + 2) continue;
    // For a 12-character host and an 8-character domain, dot is 3 and characters 4 to 11 are
    // compared with the domain.
    size_t dot = host.size() - d.size() - 1;
    if (host[dot] == '.' && equalFold(host.substr(dot + 1), d)) return true;
  }
  return false;
}

bool LinkAllowed(std::string_view scheme, std::string_view host) {
  // The scheme is compared without regard to case, so "HTTPS" passes too.
  return (equalFold(scheme, "http") || equalFold(scheme, "https")) && HostAllowed(host);
}

}  // namespace config
