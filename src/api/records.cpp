/*
 * Converts the service's records to and from JSON with nlohmann::ordered_json, and answers
 * questions about them. Decoding runs parse, which limits nesting, then a per-record decoder that
 * walks the object's keys, maps each through matchKey to a field index, and stores it through Ctx.
 * Ctx reports wrong types to a shared Decoding, which keeps only the first error while later
 * fields still fill. Encoding builds objects in a fixed key order and passes them through
 * dumpEscaped. The file also holds the shared presets, the order-state checks and HideSecrets,
 * which hides WHIP tokens in reply text before it is logged.
 */
#include "api/records.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>

#include "core/clip.h"
#include "core/nesting.h"

namespace api {

using Json = nlohmann::ordered_json;

namespace {

// Names a value's kind for error text. Every kind not listed, including all three number kinds, is
// called "number".
const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// Collects the first type error and lets decoding go on.
struct Decoding {
  std::optional<core::Error> first;

  // Later errors are dropped, so the message always names the first bad field. Numbers show their
  // value: 3.5 given for "width" gives "json: cannot unmarshal number 3.5 into field
  // StreamingSettings.width of type int".
  void typeError(const Json& v, std::string_view record, std::string_view key, std::string_view type) {
    if (first) return;
    std::string what = jsonKind(v);
    if (v.is_number()) what = "number " + v.dump();
    first = core::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, record, key, type));
  }

  core::Status result() const {
    if (first) return core::Fail(*first);
    return {};
  }
};

// Each byte is passed through tolower as unsigned char, so bytes above 127 are not sign-extended.
// Views of different lengths never match.
bool foldEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Index of the field that `key` names: an exact match first, then one regardless of case.
int matchKey(std::string_view key, std::initializer_list<const char*> keys) {
  // The result is a position in `keys`, and each decoder's switch cases must follow that order. -1
  // sends the key to the switch's default, which ignores it. For example, "RTMPURL" fails the
  // exact pass and matches "rtmpUrl" in the second pass, giving 0.
  int i = 0;
  for (const char* k : keys) {
    if (key == k) return i;
    i++;
  }
  i = 0;
  for (const char* k : keys) {
    if (foldEqual(key, k)) return i;
    i++;
  }
  return -1;
}

// Context for one key being decoded. `record` and `key` only feed error messages, and `d` is the
// Decoding shared by the whole record tree.
struct Ctx {
  Decoding& d;
  std::string_view record;
  std::string_view key;

  // A null leaves every non-pointer field as it is.
  void set(const Json& v, std::string& f) const {
    if (v.is_null()) return;
    // A value of the wrong type leaves the field as it was and records the error.
    if (v.is_string())
      f = v.get<std::string>();
    else
      d.typeError(v, record, key, "string");
  }
  void set(const Json& v, bool& f) const {
    if (v.is_null()) return;
    if (v.is_boolean())
      f = v.get<bool>();
    else
      d.typeError(v, record, key, "bool");
  }
  // Unsigned and signed JSON integers are each range-checked against I. Floats, even 2.0, and
  // out-of-range values fall through to the error. For example, 3000000000 is above 2147483647, so
  // it fails for an int field but fits an int64 one.
  template <typename I>
  void setInt(const Json& v, I& f, std::string_view type) const {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<I>::max())) {
        f = I(u);
        return;
      }
    } else if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if (s >= int64_t(std::numeric_limits<I>::min()) && s <= int64_t(std::numeric_limits<I>::max())) {
        f = I(s);
        return;
      }
    }
    d.typeError(v, record, key, type);
  }
  void set(const Json& v, int& f) const { setInt(v, f, "int"); }
  void set(const Json& v, int64_t& f) const { setInt(v, f, "int64"); }
};

// A null returns false without an error, so a null record leaves the target untouched. Any other
// non-object records a whole-value error and skips all fields.
bool checkObject(Decoding& d, const Json& v, std::string_view record) {
  if (v.is_null()) return false;
  if (!v.is_object()) {
    if (!d.first) d.first = core::Error(fmt::format("json: cannot unmarshal {} into value of type {}", jsonKind(v), record));
    return false;
  }
  return true;
}

void decodeSettings(Decoding& d, const Json& v, StreamingSettings& s) {
  if (!checkObject(d, v, "StreamingSettings")) return;
  for (const auto& [key, val] : v.items()) {
    Ctx c{d, "StreamingSettings", key};
    switch (matchKey(key, {"width", "height", "minBitrate", "maxBitrate", "frameRate", "keyframeInterval"})) {
      case 0: c.set(val, s.Width); break;
      case 1: c.set(val, s.Height); break;
      case 2: c.set(val, s.MinBitrate); break;
      case 3: c.set(val, s.MaxBitrate); break;
      case 4: c.set(val, s.FrameRate); break;
      case 5: c.set(val, s.KeyframeInterval); break;
      default: break;
    }
  }
}

// A null clears the pointer; an object decodes into the record already there, or a new one.
template <typename T, typename F>
void decodePointer(Decoding& d, const Json& v, std::shared_ptr<T>& p, std::string_view record, std::string_view key,
                   std::string_view type, F decode) {
  // Decoding into an existing record means keys absent from the object keep that record's earlier
  // values. Errors inside the nested object go to the same Decoding and name the nested record.
  if (v.is_null()) {
    p.reset();
  } else if (v.is_object()) {
    if (!p) p = std::make_shared<T>();
    decode(d, v, *p);
  } else {
    d.typeError(v, record, key, type);
  }
}

void decodeOrder(Decoding& d, const Json& v, StramingInfo& o) {
  if (!checkObject(d, v, "StramingInfo")) return;
  for (const auto& [key, val] : v.items()) {
    Ctx c{d, "StramingInfo", key};
    // The JSON names "rtcHost" and "streamMode" fill MediaServer and ConferenceMode.
    switch (matchKey(key, {"rtmpUrl", "streamName", "sourceId", "showCursor", "showCursorArea", "status", "quality",
                           "trackingMode", "settings", "rtcHost", "streamMode", "eventSessionId", "whipUrl",
                           "whipToken"})) {
      case 0: c.set(val, o.RTMPURL); break;
      case 1: c.set(val, o.StreamName); break;
      case 2: c.set(val, o.SourceID); break;
      case 3: c.set(val, o.ShowCursor); break;
      case 4: c.set(val, o.ShowCursorArea); break;
      case 5: c.set(val, o.Status); break;
      case 6: c.set(val, o.Quality); break;
      case 7: c.set(val, o.TrackingMode); break;
      case 8:
        decodePointer(d, val, o.Settings, "StramingInfo", key, "StreamingSettings", decodeSettings);
        break;
      case 9: c.set(val, o.MediaServer); break;
      case 10: c.set(val, o.ConferenceMode); break;
      case 11: c.set(val, o.EventSessionID); break;
      case 12: c.set(val, o.WhipURL); break;
      case 13: c.set(val, o.WhipToken); break;
      default: break;
    }
  }
}

void decodeSession(Decoding& d, const Json& v, SessionInfo& s) {
  if (!checkObject(d, v, "SessionInfo")) return;
  for (const auto& [key, val] : v.items()) {
    Ctx c{d, "SessionInfo", key};
    switch (matchKey(key, {"uploadUrl", "messageServerUrl", "messageChannel", "message"})) {
      case 0: c.set(val, s.UploadURL); break;
      case 1: c.set(val, s.MessageServerURL); break;
      case 2: c.set(val, s.MessageChannel); break;
      // An existing order is updated in place, not replaced.
      case 3: decodePointer(d, val, s.Message, "SessionInfo", key, "StramingInfo", decodeOrder); break;
      default: break;
    }
  }
}

void decodeMessage(Decoding& d, const Json& v, MessageInfo& m) {
  if (!checkObject(d, v, "MessageInfo")) return;
  for (const auto& [key, val] : v.items()) {
    Ctx c{d, "MessageInfo", key};
    switch (matchKey(key, {"key", "data"})) {
      case 0: c.set(val, m.Key); break;
      // Data takes the raw value of any kind, null included, so this key can never cause a type
      // error.
      case 1: m.Data = val; break;
      default: break;
    }
  }
}

core::Result<Json> parse(std::string_view text) {
  // Refused before parsing: the decoders copy values recursively.
  if (!core::JsonDepthWithin(text)) return core::Fail(fmt::format("json: nested deeper than {}", core::kMaxJsonDepth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ..."
    std::string what = e.what();
    // The prefix is stripped only when the message starts with it and contains "] ". Any other
    // message is kept whole.
    if (size_t p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    // The parser quotes the token it read, which can be the whole text.
    return core::Fail("json: " + core::Clip(what));
  }
}

template <typename T, typename F>
core::Status decodeText(std::string_view text, T& out, F decode) {
  // A parse failure returns before decoding, so `out` is unchanged. A type error is returned even
  // though the other fields were already set.
  auto v = parse(text);
  if (!v) return core::Fail(v.error());
  Decoding d;
  decode(d, *v, out);
  return d.result();
}

// Writes every field, under the same keys the decoder matches.
Json settingsJson(const StreamingSettings& s) {
  Json j = Json::object();
  j["width"] = s.Width;
  j["height"] = s.Height;
  j["minBitrate"] = s.MinBitrate;
  j["maxBitrate"] = s.MaxBitrate;
  j["frameRate"] = s.FrameRate;
  j["keyframeInterval"] = s.KeyframeInterval;
  return j;
}

Json orderJson(const StramingInfo& o) {
  Json j = Json::object();
  j["rtmpUrl"] = o.RTMPURL;
  j["streamName"] = o.StreamName;
  j["sourceId"] = o.SourceID;
  j["showCursor"] = o.ShowCursor;
  j["showCursorArea"] = o.ShowCursorArea;
  j["status"] = o.Status;
  j["quality"] = o.Quality;
  j["trackingMode"] = o.TrackingMode;
  // A missing pointer is written as null, which the decoder reads back as clearing the pointer.
  j["settings"] = o.Settings ? settingsJson(*o.Settings) : Json(nullptr);
  j["rtcHost"] = o.MediaServer;
  j["streamMode"] = o.ConferenceMode;
  j["eventSessionId"] = o.EventSessionID;
  // Written only when set, so that orders of the other modes keep their form.
  if (!o.WhipURL.empty()) j["whipUrl"] = o.WhipURL;
  if (!o.WhipToken.empty()) j["whipToken"] = o.WhipToken;
  return j;
}

// <, > and & can only stand inside strings of a JSON text, so escaping them afterwards is safe.
template <typename J>
std::string dumpEscaped(const J& j) {
  // Compact output with non-ASCII kept as UTF-8. The replace handler writes invalid UTF-8 as
  // U+FFFD instead of throwing.
  std::string raw = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::shared_ptr<StreamingSettings> makePreset(int w, int h, int minBitrate, int maxBitrate) {
  // Aggregate order is Width, Height, MinBitrate, MaxBitrate, FrameRate, KeyframeInterval. Every
  // preset runs at 25 frames with a keyframe every 10 seconds.
  return std::make_shared<StreamingSettings>(StreamingSettings{w, h, minBitrate, maxBitrate, 25, 10});
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

// IsPreset compares these pointers, so they must stay the same objects for the program's life.
const std::shared_ptr<StreamingSettings> Preset360 = makePreset(640, 360, 500, 500);
const std::shared_ptr<StreamingSettings> Preset480 = makePreset(854, 480, 500, 1000);
const std::shared_ptr<StreamingSettings> Preset720 = makePreset(1280, 720, 500, 1500);
const std::shared_ptr<StreamingSettings> PresetAuto = makePreset(960, 540, 500, 1000);

const std::shared_ptr<StreamingSettings>& GetPreset(std::string_view name) {
  // Any name other than the three sizes, including an empty one, gives PresetAuto. For example,
  // "1080" yields 960x540.
  std::string n = lower(name);
  if (n == "360") return Preset360;
  if (n == "480") return Preset480;
  if (n == "720") return Preset720;
  return PresetAuto;
}

bool IsPreset(const std::shared_ptr<StreamingSettings>& s) {
  // This is identity, not value: a copy with the same numbers is not a preset.
  return s && (s == Preset360 || s == Preset480 || s == Preset720 || s == PresetAuto);
}

bool IsStreaming(const StramingInfo* info) {
  if (info == nullptr) return false;
  // The mode is compared as written, so "WHIP" takes the RTMP branch. Status is compared
  // lowercased, so "Publish" counts as streaming.
  if (info->ConferenceMode == "whip") {
    if (info->WhipURL.empty() || info->SourceID.empty()) return false;
    std::string s = lower(info->Status);
    return s == "request" || s == "publish";
  }
  if (info->RTMPURL.empty() || info->StreamName.empty() || info->SourceID.empty()) return false;
  std::string s = lower(info->Status);
  return s == "request" || s == "publish";
}

// The key is searched regardless of case. Its string value, found after whitespace and a colon, is
// replaced. For example, {"WhipToken" : "abc"} becomes {"WhipToken" : "<hidden>"}.
std::string HideSecrets(std::string_view text) {
  static constexpr std::string_view kKey = "\"whiptoken\"";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::string::npos;
    // Each window is lowercased and compared with the already lowercase key.
    for (size_t j = i; j + kKey.size() <= text.size(); j++) {
      if (lower(text.substr(j, kKey.size())) == kKey) {
        at = j;
        break;
      }
    }
    if (at == std::string::npos) break;
    size_t p = at + kKey.size();
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) p++;
    // A key not followed by a colon, such as the word used as a value, is copied unchanged. The
    // search resumes after it.
    if (p >= text.size() || text[p] != ':') {
      out.append(text.substr(i, p - i));
      i = p;
      continue;
    }
    p++;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) p++;
    // A non-string value, such as null or a number, is copied unchanged.
    if (p >= text.size() || text[p] != '"') {
      out.append(text.substr(i, p - i));
      i = p;
      continue;
    }
    // The string's end, past escaped quotes; an unterminated one hides the rest.
    size_t end = p + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(text.substr(i, p + 1 - i));
    out.append("<hidden>\"");
    i = std::min(end + 1, text.size());
  }
  // Copies whatever follows the last replaced value, or the whole text when no key was found.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// "Stop" and "STOP" match as well. A null order is never stopped.
bool IsStopped(const StramingInfo* info) { return info != nullptr && lower(info->Status) == "stop"; }

// The upload URL is not required for a session to be valid.
bool IsValid(const SessionInfo* s) {
  return s != nullptr && !s->MessageChannel.empty() && !s->MessageServerURL.empty();
}

// A rect at (10,20) that is 100 wide and 50 high gives "10:20:100:50".
std::string StrRect(const core::Rect& r) { return fmt::format("{}:{}:{}:{}", r.Min.X, r.Min.Y, r.Dx(), r.Dy()); }

// This is the inverse of ErrorStatus::ToError. Errors of any other kind give no status.
std::optional<ErrorStatus> AsErrorStatus(const core::Error& e) {
  if (e.Kind() != core::ErrorKind::Status) return std::nullopt;
  return ErrorStatus{e.Code(), e.Text()};
}

core::Status DecodeJSON(std::string_view t, StreamingSettings& o) { return decodeText(t, o, decodeSettings); }
core::Status DecodeJSON(std::string_view t, StramingInfo& o) { return decodeText(t, o, decodeOrder); }
core::Status DecodeJSON(std::string_view t, SessionInfo& o) { return decodeText(t, o, decodeSession); }
core::Status DecodeJSON(std::string_view t, MessageInfo& o) { return decodeText(t, o, decodeMessage); }

// No depth check or parse runs here, because the value is already parsed.
core::Status DecodeValue(const Json& v, StreamingSettings& o) {
  Decoding d;
  decodeSettings(d, v, o);
  return d.result();
}
core::Status DecodeValue(const Json& v, StramingInfo& o) {
  Decoding d;
  decodeOrder(d, v, o);
  return d.result();
}
core::Status DecodeValue(const Json& v, SessionInfo& o) {
  Decoding d;
  decodeSession(d, v, o);
  return d.result();
}

std::string EncodeJSON(const StreamingSettings& v) { return dumpEscaped(settingsJson(v)); }
std::string EncodeJSON(const StramingInfo& v) { return dumpEscaped(orderJson(v)); }

std::string EncodeJSON(const SessionInfo& v) {
  Json j = Json::object();
  j["uploadUrl"] = v.UploadURL;
  j["messageServerUrl"] = v.MessageServerURL;
  j["messageChannel"] = v.MessageChannel;
  // A missing order is written as null, like a missing settings pointer.
  j["message"] = v.Message ? orderJson(*v.Message) : Json(nullptr);
  return dumpEscaped(j);
}

std::string EncodeJSON(const ModuleInfo& v) {
  // The record's fields in their order; each source map with its keys in byte order, which is
  // how nlohmann::json keeps them.
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& s : v.Sources) sources.push_back(nlohmann::json(s));
  // Building the text by hand keeps "version" before "sources". A sorted nlohmann::json object
  // would put "sources" first.
  return "{\"version\":" + dumpEscaped(nlohmann::json(v.Version)) + ",\"sources\":" + dumpEscaped(sources) + "}";
}

// A string passed in here is encoded as a quoted JSON string, not inserted raw.
std::string EncodeJSON(const nlohmann::json& v) { return dumpEscaped(v); }

}  // namespace api
