#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

// The build's identity and its fixed settings.
namespace config {

extern const std::string Version;   // "5.0.4"
extern const std::string Codename;  // "Kestrava"
extern const std::string Product;   // "Vostrel ScreenSharing Module"
extern const std::string OS;        // "windows" or "linux": the build's operating system
extern const std::string Arch;      // "386" or "amd64": the build's processor
extern const std::string UserAgent;    // VostrelScreenSharing/v5.0.4 (Kestrava <os>)
extern const std::string ProductInfo;  // Vostrel ScreenSharing Module v5.0.4 (Kestrava) <os> <arch>

// Hosts a link may name: a subdomain of one of the service's domains, matched regardless of case.
const std::regex& DomainsAllowed();
bool HostAllowed(std::string_view host);
// The alternatives that make up DomainsAllowed, for tests and messages.
const std::string& DomainsPattern();

// Endpoints of the built-in development session.
extern const std::string DevMessageServerURL;
extern const std::string DevRTMPURL;
extern const std::string DevMediaServer;

// Whether each WebRTC session's packets are recorded into a file beside the log (off unless
// the build sets VOSTREL_RECORD_WEBRTC), and the size bound of one recording in bytes.
extern const bool RecordWebRTC;
extern const uint64_t RecordingMaxBytes;

}  // namespace config
