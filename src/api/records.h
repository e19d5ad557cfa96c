#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/geometry.h"

// The records exchanged with the service, and their JSON rules: keys are matched regardless of
// case, unknown keys are ignored, absent keys leave the field as it was, and a value of the
// wrong type is an error that still lets the other fields fill.
namespace api {

// Encoder and stream settings.
struct StreamingSettings {
  int Width = 0;
  int Height = 0;
  int MinBitrate = 0;  // kbit/s
  int MaxBitrate = 0;  // kbit/s, also the starting bitrate
  int FrameRate = 0;
  int KeyframeInterval = 0;  // seconds
};

// One streaming order. Order records are shared and compared by identity.
struct StramingInfo {
  std::string RTMPURL;
  std::string StreamName;
  std::string SourceID;
  bool ShowCursor = false;
  bool ShowCursorArea = false;
  std::string Status;
  std::string Quality;
  bool TrackingMode = false;
  std::shared_ptr<StreamingSettings> Settings;
  std::string MediaServer;
  std::string ConferenceMode;
  int64_t EventSessionID = 0;
  // Our own keys, for the "whip" stream mode: the WHIP endpoint and its optional bearer token
  // (a secret: never logged).
  std::string WhipURL;
  std::string WhipToken;
};

// The service's reply to a source report.
struct SessionInfo {
  std::string UploadURL;
  std::string MessageServerURL;
  std::string MessageChannel;
  std::shared_ptr<StramingInfo> Message;
};

// One source descriptor: an open map, written with its keys in byte order.
using SourceInfo = std::map<std::string, nlohmann::json>;

// The source report.
struct ModuleInfo {
  std::string Version;
  std::vector<SourceInfo> Sources;
};

// One message pushed through the message channel.
struct MessageInfo {
  std::string Key;
  nlohmann::ordered_json Data;
};

// A refused request; its error text is Status ("503 Service Unavailable").
struct ErrorStatus {
  int StatusCode = 0;
  std::string Status;

  const std::string& Error() const { return Status; }
  core::Error ToError() const { return core::Error(Status, core::ErrorKind::Status, StatusCode); }
};

std::optional<ErrorStatus> AsErrorStatus(const core::Error& e);

// The four shared presets; made once and never replaced.
extern const std::shared_ptr<StreamingSettings> Preset360;
extern const std::shared_ptr<StreamingSettings> Preset480;
extern const std::shared_ptr<StreamingSettings> Preset720;
extern const std::shared_ptr<StreamingSettings> PresetAuto;

const std::shared_ptr<StreamingSettings>& GetPreset(std::string_view name);
bool IsPreset(const std::shared_ptr<StreamingSettings>& s);

// Both may be asked of an absent order. A "whip" order streams with a WHIP endpoint URL in
// place of the RTMP URL and stream name, which that mode does not use.
bool IsStreaming(const StramingInfo* info);
bool IsStopped(const StramingInfo* info);
bool IsValid(const SessionInfo* session);
inline bool IsStreaming(const std::shared_ptr<StramingInfo>& i) { return IsStreaming(i.get()); }
inline bool IsStopped(const std::shared_ptr<StramingInfo>& i) { return IsStopped(i.get()); }
inline bool IsValid(const std::shared_ptr<SessionInfo>& s) { return IsValid(s.get()); }

// `text` (a JSON text as received) with the string value of every "whipToken" key, in any case,
// replaced by "<hidden>": replies are logged, and the token is a secret.
std::string HideSecrets(std::string_view text);

// "x:y:width:height"
std::string StrRect(const core::Rect& r);

// Decoding onto an existing record. Text that is not JSON changes nothing.
core::Status DecodeJSON(std::string_view text, StreamingSettings& out);
core::Status DecodeJSON(std::string_view text, StramingInfo& out);
core::Status DecodeJSON(std::string_view text, SessionInfo& out);
core::Status DecodeJSON(std::string_view text, MessageInfo& out);
// The same, from an already parsed value.
core::Status DecodeValue(const nlohmann::ordered_json& v, StreamingSettings& out);
core::Status DecodeValue(const nlohmann::ordered_json& v, StramingInfo& out);
core::Status DecodeValue(const nlohmann::ordered_json& v, SessionInfo& out);

// Encoding, with <, > and & escaped as \u003c, \u003e and \u0026.
std::string EncodeJSON(const StreamingSettings& v);
std::string EncodeJSON(const StramingInfo& v);
std::string EncodeJSON(const SessionInfo& v);
std::string EncodeJSON(const ModuleInfo& v);
// Any JSON value with the same escaping, map keys in byte order.
std::string EncodeJSON(const nlohmann::json& v);

}  // namespace api

template <>
struct fmt::formatter<api::StreamingSettings> : fmt::formatter<std::string_view> {
  auto format(const api::StreamingSettings& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "&{{Width:{} Height:{} MinBitrate:{} MaxBitrate:{} FrameRate:{} KeyframeInterval:{}}}",
                          s.Width, s.Height, s.MinBitrate, s.MaxBitrate, s.FrameRate, s.KeyframeInterval);
  }
};

template <>
struct fmt::formatter<api::StramingInfo> : fmt::formatter<std::string_view> {
  auto format(const api::StramingInfo& i, fmt::format_context& ctx) const {
    std::string settings = i.Settings ? fmt::format("{}", *i.Settings) : "<nil>";
    // Only orders that use them show the WHIP keys, and the token only as being set.
    std::string whip;
    if (!i.WhipURL.empty() || !i.WhipToken.empty())
      whip = fmt::format(" WhipURL:{}{}", i.WhipURL, i.WhipToken.empty() ? "" : " WhipToken:<hidden>");
    return fmt::format_to(ctx.out(),
                          "&{{RTMPURL:{} StreamName:{} SourceID:{} ShowCursor:{} ShowCursorArea:{} Status:{} "
                          "Quality:{} TrackingMode:{} Settings:{} MediaServer:{} ConferenceMode:{} "
                          "EventSessionID:{}{}}}",
                          i.RTMPURL, i.StreamName, i.SourceID, i.ShowCursor, i.ShowCursorArea, i.Status, i.Quality,
                          i.TrackingMode, settings, i.MediaServer, i.ConferenceMode, i.EventSessionID, whip);
  }
};

template <>
struct fmt::formatter<api::ModuleInfo> : fmt::formatter<std::string_view> {
  auto format(const api::ModuleInfo& m, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "api.ModuleInfo{{Version:\"{}\", Sources:[", m.Version);
    for (size_t i = 0; i < m.Sources.size(); i++) {
      out = fmt::format_to(out, "{}{{", i ? ", " : "");
      bool first = true;
      for (const auto& [k, v] : m.Sources[i]) {
        out = fmt::format_to(out, "{}\"{}\":{}", first ? "" : ", ", k, v.dump());
        first = false;
      }
      out = fmt::format_to(out, "}}");
    }
    return fmt::format_to(out, "]}}");
  }
};
