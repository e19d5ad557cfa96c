#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// The match is a plain suffix comparison, linear in the host and without recursion, because the
// host comes from whoever wrote the link. Hosts longer than a DNS name can be are refused.
inline constexpr size_t kMaxHostLength = 253;
bool HostAllowed(std::string_view host);
// Links the program may be started with: http or https (any case) to an allowed host.
bool LinkAllowed(std::string_view scheme, std::string_view host);
// The service's domains, and the development one when the build has it.
const std::vector<std::string>& DomainsAllowed();

// Endpoints of the built-in development session.
extern const std::string DevMessageServerURL;
extern const std::string DevRTMPURL;
extern const std::string DevMediaServer;

// Whether each WebRTC session's packets are recorded into a file beside the log (off unless
// the build sets VOSTREL_RECORD_WEBRTC), and the size bound of one recording in bytes.
extern const bool RecordWebRTC;
extern const uint64_t RecordingMaxBytes;

// Where crash notices go (the build's VOSTREL_CRASH_* settings): the incoming webhook, none by
// default, which leaves notices off; the channel and the bot name, none for the webhook's own.
extern const std::string CrashWebhookURL;
extern const std::string CrashChannel;
extern const std::string CrashUsername;

}  // namespace config
